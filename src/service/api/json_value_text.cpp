/*
 * Turns JSON values into the words that messages use for them. describe picks the wording by the
 * scalar's kind, reads just the field that belongs to that kind, and hands floating-point values
 * to format_float. That function takes the shortest round-trip digits from std::to_chars and lays
 * them out again as plain or scientific decimal.
 */
#include "service/api/json_value_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <system_error>

#include "service/base/quote.h"

namespace helper::json {

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  append_escaped(out, text);
  out += '"';
  return out;
}

std::string describe(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::kNull:
      return "null";
    case Scalar::Kind::kBoolean:
      return scalar.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::kUnsigned:
      return "integer `" + std::to_string(scalar.unsigned_value) + "`";
    case Scalar::Kind::kNegative:
      return "integer `" + std::to_string(scalar.negative_value) + "`";
    case Scalar::Kind::kFloat:
      return "floating point `" + format_float(scalar.float_value) + "`";
  }
  return {};
}

std::string format_float(double value) {
  // Negative zero compares equal to zero, so signbit is what tells them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
  const std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  // text is [-]d[.ddd]e(+|-)dd
  std::string out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  int exponent = 0;
  std::size_t exponent_start = e + 1;
  const bool exponent_negative = text[exponent_start] == '-';
  // std::from_chars accepts no leading plus, so the sign is stepped over here and applied after
  // the parse.
  if (text[exponent_start] == '+' || text[exponent_start] == '-') ++exponent_start;
  std::from_chars(text.data() + exponent_start, text.data() + text.size(), exponent);
  if (exponent_negative) exponent = -exponent;

  const int k = exponent + 1;  // value = 0.d1d2…dn × 10^k
  const int n = static_cast<int>(digits.size());
  // 1e15 gives k = 16 and is padded to 1000000000000000.0; 1e16 gives k = 17 and becomes 1e16.
  if (k > 0 && k <= 16) {
    if (n <= k) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(k));
      out += '.';
      out.append(digits, static_cast<std::size_t>(k));
    }
  } else if (k > -5 && k <= 0) {
    // 0.00001 gives k = -4, hence four zeros before the digit; 0.000001 gives k = -5 and becomes
    // 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-k), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(k - 1);
  }
  return out;
}

}  // namespace helper::json
