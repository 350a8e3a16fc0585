/*
 * Pins the one-line error text built from a Windows error code: the code, a kind name and the
 * message in quotes, with special characters escaped. The tests go from the whole line, through
 * the system's own message text, to the kind table and the escaping rules. Expected strings are
 * exact, so changed spacing or punctuation fails them.
 */
#include <gtest/gtest.h>

#include "service/base/os_error.h"
#include "service/windows/dispatcher_error.h"

namespace {

TEST(DispatcherError, LineForTheCommandPromptCase) {
  EXPECT_EQ(helper::render_winapi_error(1063, "The service process could not connect to the service controller."),
            "Error: Winapi(Os { code: 1063, kind: Uncategorized, message: \"The service process could not connect "
            "to the service controller.\" })");
}

TEST(DispatcherError, LineUsesTheSystemTextOrTheFallback) {
  for (int code : {1063, 10048, 2}) {
    const std::string line = helper::dispatcher_failure_line(code);
    // Expected text is built from os_message at run time, so the test holds whatever wording or
    // language the system uses.
    EXPECT_EQ(line, helper::render_winapi_error(code, helper::os_message(code))) << code;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // Wine has no text for 10048; whichever text applies, it is never empty.
  EXPECT_NE(helper::dispatcher_failure_line(10048).find("message: \""), std::string::npos);
  EXPECT_EQ(helper::dispatcher_failure_line(10048).find("message: \"\""), std::string::npos);
}

TEST(DispatcherError, KindNamesTheClosestCategory) {
  // Codes without a category fall back to Uncategorized, including 0, -1 and 4, which lies between
  // the mapped 3 and 5.
  const struct {
    int code;
    const char* kind;
  } cases[] = {
      {2, "NotFound"},          {3, "NotFound"},         {5, "PermissionDenied"}, {13, "InvalidData"},
      {87, "InvalidInput"},     {1063, "Uncategorized"}, {0, "Uncategorized"},    {4, "Uncategorized"},
      {10048, "Uncategorized"}, {-1, "Uncategorized"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::error_kind_name(c.code), c.kind) << c.code;
    EXPECT_EQ(helper::render_winapi_error(c.code, "m"),
              "Error: Winapi(Os { code: " + std::to_string(c.code) + ", kind: " + c.kind + ", message: \"m\" })");
  }
}

TEST(DispatcherError, MessageIsEscapedForItsQuotes) {
  const struct {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"plain text.", "plain text."},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\file", "C:\\\\dir\\\\file"},
      {"a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {"bell\x07", "bell\\u{7}"},
      {"esc\x1b del\x7f", "esc\\u{1b} del\\u{7f}"},
      {"\xc2\x85 next line", "\\u{85} next line"},  // C1 control
      {"no\xc2\xa0"
       "break",
       "no\\u{a0}break"},                               // separator other than the space
      {"zero\xe2\x80\x8bwidth", "zero\\u{200b}width"},  // format character
      {"\xe2\x80\xa8 line sep", "\\u{2028} line sep"},
      {"\xef\xbb\xbf bom", "\\u{feff} bom"},
      {"\xee\x80\x80 private", "\\u{e000} private"},
      {"\xf4\x8f\xbf\xbf max", "\\u{10ffff} max"},  // non-character
      {"\xef\xb7\x90 nonchar", "\\u{fdd0} nonchar"},
      {"e\xcc\x81 combining", "e\\u{301} combining"},  // Grapheme_Extend
      {"\xcd\xb8 unassigned", "\\u{378} unassigned"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 'q'",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 'q'"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"cut \xe6\x97", "cut \xef\xbf\xbd"},  // one maximal subpart, one replacement
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::escape_message(c.text), c.escaped) << c.text;
  }
  // The explicit length, 3 + 1 + 4 = 8, keeps the bytes after the NUL, which a plain C string
  // would drop.
  EXPECT_EQ(helper::escape_message(std::string("nul\0here", 8)), "nul\\0here");
}

}  // namespace
