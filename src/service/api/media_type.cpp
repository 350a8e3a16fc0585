/*
 * Reads a content-type value in one left-to-right pass and decides whether it names JSON.
 * is_json_content_type screens the bytes, has parse_media_type split the value, then compares type
 * and subtype. The parser drives a Cursor that moves only forward, and the first departure from
 * the grammar ends the parse with nullopt.
 */
#include "service/api/media_type.h"

#include "service/base/ascii.h"

#include <cstddef>

namespace helper {
namespace {

// The separators /, ; and = and the double quote are left out, which is what makes a token stop in
// front of them.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

bool is_vchar(char c) { return c >= 0x21 && c <= 0x7E; }

// A cursor over the value; each take_* returns the text it consumed, empty when it took nothing.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void skip_ows() {
    while (i_ < s_.size() && is_ows(s_[i_])) ++i_;
  }
  // With allow_plus false the token ends before a plus: for application/ld+json the subtype is ld,
  // and the plus is left for the caller to take.
  std::string_view take_token(bool allow_plus) {
    const std::size_t start = i_;
    while (i_ < s_.size() && is_tchar(s_[i_]) && (allow_plus || s_[i_] != '+')) ++i_;
    return s_.substr(start, i_ - start);
  }
  // At a DQUOTE; returns false when the string is unterminated or holds a byte it may not.
  bool take_quoted_string(std::string_view& out) {
    // The start is noted before the opening quote, so the view keeps both quotes and is not empty
    // on success, even for "".
    const std::size_t start = i_;
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') {
        out = s_.substr(start, i_ - start);
        return true;
      }
      if (c == '\\') {
        if (i_ == s_.size()) return false;
        // The byte after a backslash is consumed together with it, so an escaped quote does not
        // close the string.
        const char escaped = s_[i_++];
        if (!(escaped == '\t' || escaped == ' ' || is_vchar(escaped))) return false;
      } else if (!(c == '\t' || c == ' ' || is_vchar(c))) {
        return false;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

// The result holds views into the text behind value, so it must not outlive that text.
std::optional<MediaType> parse_media_type(std::string_view value) {
  Cursor in(value);
  MediaType result;
  in.skip_ows();
  result.type = in.take_token(true);
  if (result.type.empty() || !in.take('/')) return std::nullopt;
  result.subtype = in.take_token(false);
  if (result.subtype.empty()) return std::nullopt;
  if (in.take('+')) {
    result.suffix = in.take_token(true);
    if (result.suffix.empty()) return std::nullopt;
  }
  for (;;) {
    in.skip_ows();
    if (in.at_end()) return result;
    if (!in.take(';')) return std::nullopt;
    in.skip_ows();
    MediaTypeParameter parameter;
    parameter.name = in.take_token(true);
    if (parameter.name.empty()) continue;  // an empty parameter: ";" followed by ";" or the end
    if (!in.take('=')) return std::nullopt;
    parameter.value = in.take_token(true);
    // A token cannot begin with a quote, so an empty token leaves the cursor in place for the
    // quoted-string attempt.
    if (parameter.value.empty() && !in.take_quoted_string(parameter.value)) return std::nullopt;
    result.parameters.push_back(parameter);
  }
}

bool is_json_content_type(std::string_view first_value) {
  for (const char c : first_value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  const std::optional<MediaType> media_type = parse_media_type(first_value);
  return media_type && iequals(media_type->type, "application") && iequals(media_type->subtype, "json");
}

}  // namespace helper
