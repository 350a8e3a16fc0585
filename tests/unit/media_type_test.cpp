// The start route's content-type check and the media-type parser behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/api/media_type.h"

namespace {

using helper::is_json_content_type;
using helper::parse_media_type;

// One row of the table below: a header value and whether the start route's check must take it.
struct ContentTypeCase {
  // An owning string rather than a C string, so that a row can carry a NUL byte:
  // "application/json" is 16 characters, and the row built with length 17 keeps the NUL after
  // them, which must get the value refused.
  std::string value;
  bool accepted;
};

// A value passes only if it is well formed to its end and names type application with subtype
// json, in whatever case. The suffix is split off before the subtype is compared:
// application/json+x has subtype json and passes, while application/ld+json has subtype ld and
// fails. A broken parameter refuses the value even when the type matches, but an empty one between
// semicolons does not.
TEST(MediaType, JsonContentTypeCheck) {
  const std::vector<ContentTypeCase> cases = {
      // The documented examples.
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json+x", true},
      {"text/plain", false},
      {"text/json", false},
      {"application/ld+json", false},
      {"*/*", false},
      {"application/json; charset=\xC3\xA9", false},
      {"application/j\xC3\xA9son", false},
      {"\xEF\xBB\xBF"
       "application/json",
       false},
      // Case, suffixes and parameters are otherwise free.
      {"APPLICATION/Json", true},
      {"application/json+zip+x", true},
      {"application/json;charset=UTF-8", true},
      {"application/json; charset=\"utf-8\"", true},
      {"application/json; charset=\"a \\\"quoted\\\" \\\\ value\"", true},
      {"application/json; charset=\"\"", true},
      {"application/json; a=1; b=2;c=3", true},
      {"application/json\t;\tcharset=utf-8", true},
      {"application/json; x=\"tab\there\"", true},
      // Decisions documented in media_type.h.
      {"application/json;", true},
      {"application/json;;charset=utf-8", true},
      {"application/json ; charset=utf-8", true},
      {"application/json ;", true},
      {"  application/json  ", true},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; charset=\"utf-8\\\"", false},
      {"application/json; charset=\"utf-8\"x", false},
      {"application /json", false},
      {"application/ json", false},
      {"application / json", false},
      {"application/json; charset = utf-8", false},
      {"application/json; charset =utf-8", false},
      {"application/json+", false},
      {"application/+json", false},
      // Not media types at all.
      {"", false},
      {" ", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json/x", false},
      {"application/json x", false},
      {"application/json,text/plain", false},
      {"application/json; charset=utf-8 x", false},
      {"application/json; =utf-8", false},
      {"application/json; charset=utf 8", false},
      {"application/json; c(x)=1", false},
      {"application/jso\x7F", false},
      {"application/json\x01", false},
      {"application/json;\x0B", false},
      {std::string("application/json\0", 17), false},
      {"application/jsonx", false},
      {"application/jso", false},
      {"applicationx/json", false},
  };
  for (const ContentTypeCase& c : cases) {
    // Every row reports from this same line, so the message prints the value to tell which row
    // failed; a failure does not stop the rows after it.
    EXPECT_EQ(is_json_content_type(c.value), c.accepted) << "content type: \"" << c.value << "\"";
  }
}

TEST(MediaType, ParserSplitsTheParts) {
  // One input covers several rules: the semicolon inside the quotes does not end the parameter,
  // the space before a semicolon belongs to no part, and the empty place in ";;" adds no entry,
  // which leaves two parameters.
  const auto parsed = parse_media_type("text/vnd.a+xml ; q=\"a;b\" ;; charset=utf-8");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->type, "text");
  EXPECT_EQ(parsed->subtype, "vnd.a");
  EXPECT_EQ(parsed->suffix, "xml");
  // Fatal on a mismatch, because the lines below index both entries.
  ASSERT_EQ(parsed->parameters.size(), 2u);
  EXPECT_EQ(parsed->parameters[0].name, "q");
  // The value keeps its quotes, so code that wants the bare a;b has to strip them itself.
  EXPECT_EQ(parsed->parameters[0].value, "\"a;b\"");
  EXPECT_EQ(parsed->parameters[1].name, "charset");
  EXPECT_EQ(parsed->parameters[1].value, "utf-8");

  // The least input with both parts: a missing suffix reads as empty, not as a failed parse.
  const auto plain = parse_media_type("a/b");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->type, "a");
  EXPECT_EQ(plain->subtype, "b");
  EXPECT_TRUE(plain->suffix.empty());
  EXPECT_TRUE(plain->parameters.empty());
}

}  // namespace
