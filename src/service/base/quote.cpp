#include "service/base/quote.h"

#include <array>
#include <charconv>

#include "service/base/unicode_escape_table.h"
#include "service/base/utf8.h"

namespace helper {

void append_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash stays as it is: copy it in runs.
    const std::size_t run_start = i;
    while (i < text.size() && text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' && text[i] != '\\') ++i;
    out.append(text.substr(run_start, i - run_start));
    if (i == text.size()) break;
    const std::size_t start = i;
    char32_t cp = 0;
    if (!next_code_point(text, i, cp)) {
      out += kReplacementCharacter;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_escaped_code_point(cp)) {
      std::array<char, 8> hex{};
      const auto result = std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(cp), 16);
      out += "\\u{";
      out.append(hex.data(), result.ptr);
      out += '}';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace helper
