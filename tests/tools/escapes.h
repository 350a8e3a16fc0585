#pragma once
// The escapes of the test child's scripts (tests/tools/child.cpp), which the line cases in
// tests/data write the same way: \n \r \t, \xHH (any byte, two hex digits), and a backslash
// before \ ; # ( ) : stands for that character.
#include <cstddef>
#include <string>
#include <string_view>

namespace test_escapes {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape that starts right after a backslash at text[at]: appends what it stands for
// to `out` and returns the number of characters it took, or 0 (appending nothing) when there is
// no valid escape there.
inline std::size_t decode_escape(std::string_view text, std::size_t at, std::string& out) {
  if (at >= text.size()) return 0;
  switch (const char e = text[at]) {
    case 'n':
      out += '\n';
      return 1;
    case 'r':
      out += '\r';
      return 1;
    case 't':
      out += '\t';
      return 1;
    case '\\':
    case ';':
    case '#':
    case '(':
    case ')':
    case ':':
      out += e;
      return 1;
    case 'x': {
      const int high = at + 2 < text.size() ? hex_digit(text[at + 1]) : -1;
      const int low = high >= 0 ? hex_digit(text[at + 2]) : -1;
      if (low < 0) return 0;
      out += static_cast<char>(high * 16 + low);
      return 3;
    }
    default:
      return 0;
  }
}

}  // namespace test_escapes
