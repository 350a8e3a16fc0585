#pragma once
// How the start body reader names a value it refused in its messages ("string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null").
#include <cstdint>
#include <string>
#include <string_view>

namespace helper::json {

// A number, true, false or null, read whole: found where a string or the record belongs.
struct Scalar {
  enum class Kind { kNull, kBoolean, kUnsigned, kNegative, kFloat } kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// "string \"…\"": the decoded text in double quotes, quoted by the service's one quoting rule.
std::string describe_string(std::string_view text);

// "integer `…`", "floating point `…`", "boolean `…`" or "null".
std::string describe(const Scalar& scalar);

// The shortest decimal that reads back as the same double, laid out as plain decimal for
// moderate exponents and in scientific notation otherwise.
std::string format_float(double value);

}  // namespace helper::json
