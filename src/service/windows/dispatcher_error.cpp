#include "service/windows/dispatcher_error.h"

#include "service/hub/unicode_escape_table.h"
#include "service/process/os_error.h"

namespace helper {
namespace {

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
    length = 2;
    value = lead & 0x1fu;
    minimum = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    value = lead & 0x0fu;
    minimum = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    value = lead & 0x07u;
    minimum = 0x10000;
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
    case 2:  // ERROR_FILE_NOT_FOUND
    case 3:  // ERROR_PATH_NOT_FOUND
      return "NotFound";
    case 5:  // ERROR_ACCESS_DENIED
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
        if (is_escaped_code_point(c)) {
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
