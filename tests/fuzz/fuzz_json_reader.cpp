// Fuzzes the start body's reader. Besides crashes, leaks, undefined behaviour and time-outs it
// checks what must hold for every body: the same answer twice, a known message, a position
// inside the body, and for an accepted body, UTF-8 texts that read back the same when written
// out again as an object and as an array.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include "service/api/start_params.h"

namespace {

// The length goes to printf because `detail` is a view that need not end in a NUL; output still
// stops at a NUL inside it. Callers rely on this never returning: they use a position or pointer
// right after the check that would have rejected it.
[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Whole messages, and the prefixes (ending in a space) of those that name a value.
constexpr std::string_view kMessages[] = {"EOF while parsing a value",
                                          "EOF while parsing an object",
                                          "EOF while parsing a list",
                                          "EOF while parsing a string",
                                          "expected value",
                                          "expected ident",
                                          "expected `:`",
                                          "expected `,` or `}`",
                                          "expected `,` or `]`",
                                          "key must be a string",
                                          "trailing comma",
                                          "trailing characters",
                                          "invalid escape",
                                          "invalid number",
                                          "number out of range",
                                          "invalid unicode code point",
                                          "control character (\\u0000-\\u001F) found while parsing a string",
                                          "lone leading surrogate in hex escape",
                                          "unexpected end of hex escape",
                                          "missing field `path`",
                                          "missing field `arg`",
                                          "duplicate field `path`",
                                          "duplicate field `arg`",
                                          "invalid length 0, expected struct StartParams with 2 elements",
                                          "invalid length 1, expected struct StartParams with 2 elements",
                                          "invalid type: "};

// Accepts plain decimal digits only, so a sign, a space or an empty text fails. The cap of 12
// digits keeps the sum far below the limit of a 64-bit size_t. `value` is meaningful only when
// this returns true.
bool parse_number(std::string_view text, std::size_t& value) {
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return true;
}

void check_error(std::string_view body, const std::string& error) {
  // Searching from the back finds the position suffix even when the message itself contains the
  // same words.
  const std::size_t at_line = error.rfind(" at line ");
  const std::size_t at_column = error.rfind(" column ");
  if (at_line == std::string::npos || at_column == std::string::npos || at_column < at_line) {
    broken("no position", error);
  }
  const std::string_view message = std::string_view(error).substr(0, at_line);
  const bool known = std::any_of(std::begin(kMessages), std::end(kMessages), [&](std::string_view m) {
    return m.back() == ' ' ? message.substr(0, m.size()) == m : message == m;
  });
  if (!known) broken("unknown message", error);
  if (message.substr(0, 14) == "invalid type: " && message.find(", expected ") == std::string_view::npos) {
    broken("invalid type without expectation", error);
  }

  std::size_t line = 0;
  std::size_t column = 0;
  if (!parse_number(std::string_view(error).substr(at_line + 9, at_column - at_line - 9), line) ||
      !parse_number(std::string_view(error).substr(at_column + 8), column) || line == 0) {
    broken("malformed position", error);
  }
  // The line must exist, and the column must stay within it (or reach the body's end).
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', line_start);
    if (lf == std::string_view::npos) broken("line beyond the body", error);
    line_start = lf + 1;
  }
  const std::size_t at = line_start + column;
  if (at > body.size()) broken("column beyond the body", error);
  if (body.substr(line_start, column).find('\n') != std::string_view::npos) {
    broken("column beyond its line", error);
  }
}

// Decodes each sequence by its lead byte, independently of the reader under test. An empty text is
// valid.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, so
      // two-byte forms need no overlong check later.
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // The lead byte counts among the remaining bytes, hence `<=`: E2 82 at the end leaves 2 bytes
    // with n = 2 and is refused before the loop reads past the end.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (t & 0x3Fu);
    }
    // Refuses overlong forms (E0 80 80 gives 0), values past the last code point (F4 90 80 80
    // gives 0x110000) and surrogates (ED A0 80 gives 0xD800).
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Escapes only what JSON forbids raw in a string; multi-byte UTF-8 passes through unchanged.
std::string quote(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: bytes from 0x80 up would be negative, and so be
      // taken for control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// `body` must be a spelling of `params`; a refusal is reported with the reader's own error text.
void check_round_trip(const helper::StartParams& params, const std::string& body) {
  const auto again = helper::read_start_params(body);
  const auto* read = std::get_if<helper::StartParams>(&again);
  if (read == nullptr) broken("written-out record refused", std::get<std::string>(again));
  if (!(*read == params)) broken("written-out record reads differently", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto result = helper::read_start_params(body);
  // Comparing the variants covers both which alternative is held and its content.
  if (helper::read_start_params(body) != result) broken("two answers", body);

  if (const auto* error = std::get_if<std::string>(&result)) {
    check_error(body, *error);
    return 0;
  }
  const auto& params = std::get<helper::StartParams>(result);
  if (!is_valid_utf8(params.path) || !is_valid_utf8(params.arg)) broken("invalid UTF-8", body);
  // The object puts `arg` first, so members must be matched by name; the array below has no names
  // and relies on the order path, arg.
  check_round_trip(params, "{\"arg\":" + quote(params.arg) + ",\"path\":" + quote(params.path) + "}");
  check_round_trip(params, "[" + quote(params.path) + "," + quote(params.arg) + "]");
  return 0;
}
