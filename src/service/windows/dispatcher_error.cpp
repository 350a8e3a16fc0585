#include "service/windows/dispatcher_error.h"

#include <cstdint>

#include "service/process/os_error.h"

namespace helper {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that would be invisible or ambiguous in a quoted message (Unicode 15.0): controls,
// format characters, separators other than the plain space, private-use characters and the
// non-characters U+FDD0 to U+FDEF (the others, U+xxFFFE and U+xxFFFF, are recognised by rule).
constexpr Range kEscapedRanges[] = {
    {0x0, 0x1f},          {0x7f, 0x9f},
    {0xa0, 0xa0},         {0xad, 0xad},         {0x600, 0x605},       {0x61c, 0x61c},
    {0x6dd, 0x6dd},       {0x70f, 0x70f},       {0x890, 0x891},       {0x8e2, 0x8e2},
    {0x1680, 0x1680},     {0x180e, 0x180e},     {0x2000, 0x200f},     {0x2028, 0x202f},
    {0x205f, 0x2064},     {0x2066, 0x206f},     {0x3000, 0x3000},     {0xe000, 0xf8ff},
    {0xfeff, 0xfeff},     {0xfff9, 0xfffb},     {0x110bd, 0x110bd},   {0x110cd, 0x110cd},
    {0x13430, 0x1343f},   {0x1bca0, 0x1bca3},   {0x1d173, 0x1d17a},   {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},   {0xf0000, 0xffffd},   {0x100000, 0x10fffd}, {0xfdd0, 0xfdef},
};

bool is_escaped(char32_t c) {
  if ((c & 0xfffe) == 0xfffe) {
    return true;  // U+FFFE, U+FFFF and their counterparts in every plane
  }
  for (const Range& range : kEscapedRanges) {
    if (c >= range.first && c <= range.last) {
      return true;
    }
  }
  return false;
}

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`; U+FFFD for anything malformed
// (overlong forms, surrogates, values past U+10FFFF, cut sequences), one byte at a time.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1fu, minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0fu, minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    ++i;
    return 0xfffd;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xfffd;
  }
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if ((byte & 0xc0) != 0x80) {
      ++i;
      return 0xfffd;
    }
    value = (value << 6) | (byte & 0x3fu);
  }
  if (value < minimum || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
    ++i;
    return 0xfffd;
  }
  i += length;
  return value;
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[c & 0xf]);
    c >>= 4;
  } while (c != 0);
  out += "\\u{" + digits + "}";
}

}  // namespace

std::string_view error_kind_name(int code) {
  switch (code) {
    case 2:   // ERROR_FILE_NOT_FOUND
    case 3:   // ERROR_PATH_NOT_FOUND
      return "NotFound";
    case 5:   // ERROR_ACCESS_DENIED
      return "PermissionDenied";
    case 13:  // ERROR_INVALID_DATA
      return "InvalidData";
    case 87:  // ERROR_INVALID_PARAMETER
      return "InvalidInput";
    default:
      return "Uncategorized";
  }
}

std::string escape_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_escaped(c)) {
          append_hex_escape(out, c);
        } else if (c == 0xfffd && text.substr(start, i - start) != "\xef\xbf\xbd") {
          out += "\xef\xbf\xbd";  // a malformed byte shows as the replacement character
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  return out;
}

std::string render_winapi_error(int code, std::string_view message) {
  std::string line = "Error: Winapi(Os { code: " + std::to_string(code) + ", kind: ";
  line += error_kind_name(code);
  line += ", message: \"" + escape_message(message) + "\" })";
  return line;
}

std::string dispatcher_failure_line(int code) { return render_winapi_error(code, os_message(code)); }

}  // namespace helper
