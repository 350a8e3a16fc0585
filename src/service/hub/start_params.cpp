#include "service/hub/start_params.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "service/hub/unicode_escape_table.h"

namespace helper {
namespace {

// The reader's messages. Clients compare them byte for byte: never reword one.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kMissingPath = "missing field `path`";
constexpr std::string_view kMissingArg = "missing field `arg`";
constexpr std::string_view kDuplicatePath = "duplicate field `path`";
constexpr std::string_view kDuplicateArg = "duplicate field `arg`";
constexpr std::string_view kInvalidLength0 =
    "invalid length 0, expected struct StartParams with 2 elements";
constexpr std::string_view kInvalidLength1 =
    "invalid length 1, expected struct StartParams with 2 elements";
constexpr std::string_view kExpectedAString = ", expected a string";
constexpr std::string_view kExpectedStruct = ", expected struct StartParams";

// Byte classes, looked up once per byte in the hot loops.
enum : std::uint8_t {
  kWhitespace = 1,   // space, tab, CR, LF; nothing else (no BOM, form feed or NUL)
  kStringStop = 2,   // ends a run of raw string bytes: '"', '\\' and every byte below 0x20
  kDigit = 4,
  kHexDigit = 8,
};

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  t[' '] |= kWhitespace;
  t['\t'] |= kWhitespace;
  t['\r'] |= kWhitespace;
  t['\n'] |= kWhitespace;
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] |= kStringStop;
  t['"'] |= kStringStop;
  t['\\'] |= kStringStop;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] |= kDigit | kHexDigit;
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] |= kHexDigit;
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] |= kHexDigit;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_classes();

bool is_digit(unsigned char c) { return (kClasses[c] & kDigit) != 0; }

unsigned hex_value(unsigned char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the UTF-8 sequence at s[i], advancing i; false for anything but a shortest-form
// encoding of a scalar value (no overlong forms, no surrogates, nothing above U+10FFFF).
bool next_code_point(std::string_view s, std::size_t& i, std::uint32_t& cp) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) {
    cp = lead;
    ++i;
    return true;
  }
  std::size_t length = 0;
  std::uint32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1Fu;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0Fu;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07u;
    smallest = 0x10000;
  } else {
    return false;
  }
  if (s.size() - i < length) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += length;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  std::uint32_t cp = 0;
  while (i < s.size()) {
    // ASCII is by far the commonest case: skip it eight bytes at a time.
    while (s.size() - i >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (!next_code_point(s, i, cp)) return false;
  }
  return true;
}

// "string \"…\"": the decoded text in double quotes, with the characters that would be
// invisible, ambiguous or would combine with the quote written as escapes.
std::string describe_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out += "string \"";
  std::size_t i = 0;
  while (i < text.size()) {
    // Printable ASCII other than the quote and the backslash stays as it is: copy it in runs.
    const std::size_t run_start = i;
    while (i < text.size() && text[i] >= 0x20 && text[i] < 0x7F && text[i] != '"' &&
           text[i] != '\\') {
      ++i;
    }
    out.append(text.substr(run_start, i - run_start));
    if (i == text.size()) break;
    const std::size_t start = i;
    std::uint32_t cp = 0;
    next_code_point(text, i, cp);  // the text was validated when it was read
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_escaped_code_point(static_cast<char32_t>(cp))) {
      std::array<char, 8> hex{};
      const auto result = std::to_chars(hex.data(), hex.data() + hex.size(), cp, 16);
      out += "\\u{";
      out.append(hex.data(), result.ptr);
      out += '}';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// The shortest decimal that reads back as the same double, laid out as plain decimal for
// moderate exponents and in scientific notation otherwise.
std::string format_float(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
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
  if (text[exponent_start] == '+' || text[exponent_start] == '-') ++exponent_start;
  std::from_chars(text.data() + exponent_start, text.data() + text.size(), exponent);
  if (exponent_negative) exponent = -exponent;

  const int k = exponent + 1;  // value = 0.d1d2…dn × 10^k
  const int n = static_cast<int>(digits.size());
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

// For a number that std::from_chars found out of range: true when it is too large (rather than
// too small) for a double. Only the sign of the leading digit's decimal exponent matters, as
// out-of-range values are hundreds of orders of magnitude away from 1; a zero never overflows.
bool overflows(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t magnitude = 0;  // the decimal exponent of the leading significant digit, plus 1
  bool nonzero = false;
  bool in_fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      in_fraction = true;
    } else if (!nonzero && text[i] != '0') {
      nonzero = true;
    } else if (!nonzero && in_fraction) {
      --magnitude;  // a zero between the point and the leading digit
    }
    if (nonzero && !in_fraction) ++magnitude;
  }
  if (!nonzero) return false;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    std::int64_t exponent = 0;
    constexpr std::int64_t kSaturated = 1'000'000'000'000'000;
    for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), kSaturated);
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude > 0;
}

// A number, true, false or null found where a string or the record belongs.
struct Scalar {
  enum class Kind { kNull, kBoolean, kUnsigned, kNegative, kFloat } kind = Kind::kNull;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

std::string describe(const Scalar& scalar) {
  switch (scalar.kind) {
    case Scalar::Kind::kNull: return "null";
    case Scalar::Kind::kBoolean: return scalar.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::kUnsigned: return "integer `" + std::to_string(scalar.unsigned_value) + "`";
    case Scalar::Kind::kNegative: return "integer `" + std::to_string(scalar.negative_value) + "`";
    case Scalar::Kind::kFloat: return "floating point `" + format_float(scalar.float_value) + "`";
  }
  return {};
}

std::string with_position(std::string_view message, std::string_view body, std::size_t at) {
  const std::string_view before = body.substr(0, at);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t last_lf = before.rfind('\n');
  const std::size_t column = last_lf == std::string_view::npos ? at : at - last_lf - 1;
  std::string out;
  out.reserve(message.size() + 48);
  out += message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

// One pass over the body. Every step reports failure by returning false after recording the
// message and the index of its position; `pos_` is the number of bytes taken so far.
class Reader {
 public:
  explicit Reader(std::string_view body)
      : body_(body), bytes_(reinterpret_cast<const unsigned char*>(body.data())), size_(body.size()) {}

  std::variant<StartParams, std::string> run() {
    StartParams params;
    if (read_body(params)) return params;
    return with_position(message_, body_, error_at_);
  }

 private:
  // ---- failures: "here" is the last byte taken, "next" the byte only looked at ----
  bool fail_here(std::string_view message) {
    message_.assign(message);
    error_at_ = pos_;
    return false;
  }
  bool fail_here(std::string message) {
    message_ = std::move(message);
    error_at_ = pos_;
    return false;
  }
  bool fail_next(std::string_view message) {
    message_.assign(message);
    error_at_ = pos_ < size_ ? pos_ + 1 : size_;
    return false;
  }
  // Takes one more byte (if there is one) and fails there.
  bool take_and_fail(std::string_view message) {
    if (pos_ < size_) ++pos_;
    return fail_here(message);
  }

  bool at_end() const { return pos_ == size_; }
  unsigned char peek() const { return bytes_[pos_]; }
  void skip_whitespace() {
    while (pos_ < size_ && (kClasses[bytes_[pos_]] & kWhitespace) != 0) ++pos_;
  }
  void skip_digits() {
    while (pos_ < size_ && is_digit(bytes_[pos_])) ++pos_;
  }

  // ---- the record ----
  bool read_body(StartParams& params) {
    skip_whitespace();
    if (at_end()) return fail_here(kEofValue);
    const unsigned char c = peek();
    bool ok = false;
    if (c == '{') {
      ++pos_;
      ok = read_object_form(params);
    } else if (c == '[') {
      ++pos_;
      ok = read_array_form(params);
    } else if (c == '"') {
      ++pos_;
      std::string text;
      if (!read_string(text)) return false;
      return fail_here("invalid type: " + describe_string(text) + std::string(kExpectedStruct));
    } else {
      Scalar scalar;
      if (!read_scalar(scalar)) return false;
      return fail_here("invalid type: " + describe(scalar) + std::string(kExpectedStruct));
    }
    if (!ok) return false;
    skip_whitespace();
    if (!at_end()) return fail_next(kTrailingCharacters);
    return true;
  }

  // After '{'.
  bool read_object_form(StartParams& params) {
    bool seen_path = false;
    bool seen_arg = false;
    skip_whitespace();
    if (at_end()) return fail_here(kEofObject);
    if (peek() != '}') {
      if (peek() != '"') return fail_next(kKeyMustBeAString);
      for (;;) {
        ++pos_;  // the key's opening quote
        if (!read_string(key_)) return false;
        const bool is_path = key_ == "path";
        const bool is_arg = key_ == "arg";
        if ((is_path && seen_path) || (is_arg && seen_arg)) {
          // Record-level errors come out after the closing brace when it is next.
          skip_whitespace();
          if (!at_end() && peek() == '}') ++pos_;
          return fail_here(is_path ? kDuplicatePath : kDuplicateArg);
        }
        skip_whitespace();
        if (at_end()) return fail_here(kEofObject);
        if (peek() != ':') return fail_next(kExpectedColon);
        ++pos_;
        if (is_path) {
          if (!read_typed_string(params.path)) return false;
          seen_path = true;
        } else if (is_arg) {
          if (!read_typed_string(params.arg)) return false;
          seen_arg = true;
        } else if (!skip_value()) {
          return false;
        }
        skip_whitespace();
        if (at_end()) return fail_here(kEofObject);
        const unsigned char c = peek();
        if (c == '}') break;
        if (c != ',') return fail_next(kExpectedObjectCommaOrEnd);
        ++pos_;
        skip_whitespace();
        if (at_end()) return fail_here(kEofValue);
        if (peek() == '}') return fail_next(kTrailingComma);
        if (peek() != '"') return fail_next(kKeyMustBeAString);
      }
    }
    ++pos_;  // '}'
    if (!seen_path) return fail_here(kMissingPath);
    if (!seen_arg) return fail_here(kMissingArg);
    return true;
  }

  // After '['.
  bool read_array_form(StartParams& params) {
    skip_whitespace();
    if (at_end()) return fail_here(kEofList);
    if (peek() == ']') {
      ++pos_;
      return fail_here(kInvalidLength0);
    }
    if (!read_typed_string(params.path)) return false;
    skip_whitespace();
    if (at_end()) return fail_here(kEofList);
    if (peek() == ']') {
      ++pos_;
      return fail_here(kInvalidLength1);
    }
    if (peek() != ',') return fail_next(kExpectedListCommaOrEnd);
    ++pos_;
    skip_whitespace();
    if (at_end()) return fail_here(kEofValue);
    if (peek() == ']') return fail_next(kTrailingComma);
    if (!read_typed_string(params.arg)) return false;
    skip_whitespace();
    if (at_end()) return fail_here(kEofList);
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    if (peek() == ',') {
      ++pos_;
      skip_whitespace();
      if (!at_end() && peek() == ']') return fail_next(kTrailingComma);
    }
    return fail_next(kTrailingCharacters);
  }

  // The value of "path" or "arg", or an element of the array form.
  bool read_typed_string(std::string& out) {
    skip_whitespace();
    if (at_end()) return fail_here(kEofValue);
    switch (peek()) {
      case '"':
        ++pos_;
        return read_string(out);
      case '[':
        return fail_here(std::string("invalid type: sequence") + std::string(kExpectedAString));
      case '{':
        return fail_here(std::string("invalid type: map") + std::string(kExpectedAString));
      default: {
        Scalar scalar;
        if (!read_scalar(scalar)) return false;
        return fail_here("invalid type: " + describe(scalar) + std::string(kExpectedAString));
      }
    }
  }

  // A number or literal at pos_ (whitespace already skipped, not at the end), read whole.
  bool read_scalar(Scalar& scalar) {
    const unsigned char c = peek();
    if (c == '-' || is_digit(c)) return read_number(scalar);
    switch (c) {
      case 't':
        scalar.kind = Scalar::Kind::kBoolean;
        scalar.boolean = true;
        ++pos_;
        return read_rest_of_literal("rue");
      case 'f':
        scalar.kind = Scalar::Kind::kBoolean;
        ++pos_;
        return read_rest_of_literal("alse");
      case 'n':
        scalar.kind = Scalar::Kind::kNull;
        ++pos_;
        return read_rest_of_literal("ull");
      default:
        return fail_next(kExpectedValue);
    }
  }

  bool read_rest_of_literal(std::string_view rest) {
    for (const char expected : rest) {
      if (at_end()) return fail_here(kEofValue);
      if (bytes_[pos_++] != static_cast<unsigned char>(expected)) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // A number whose value matters: it is named in the message.
  bool read_number(Scalar& scalar) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here(kEofValue);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail_next(kInvalidNumber);
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      return take_and_fail(kInvalidNumber);
    }
    const std::size_t integer_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_here(kEofValue);
      if (!is_digit(peek())) return take_and_fail(kInvalidNumber);
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_here(kEofValue);
      if (!is_digit(peek())) return take_and_fail(kInvalidNumber);
      skip_digits();
    }
    const char* const text = body_.data();
    if (!is_float) {
      // An integer when it fits 0..2^64-1 or -2^63..-1; -0 and larger magnitudes are floats.
      const char* const digits = text + (negative ? start + 1 : start);
      std::uint64_t magnitude = 0;
      const auto parsed = std::from_chars(digits, text + integer_end, magnitude);
      if (parsed.ec == std::errc() && magnitude != 0 && negative &&
          magnitude <= std::uint64_t{1} << 63) {
        scalar.kind = Scalar::Kind::kNegative;
        scalar.negative_value = magnitude == std::uint64_t{1} << 63
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
        return true;
      }
      if (parsed.ec == std::errc() && !negative) {
        scalar.kind = Scalar::Kind::kUnsigned;
        scalar.unsigned_value = magnitude;
        return true;
      }
    }
    const std::string_view number(text + start, pos_ - start);
    double value = 0;
    const auto parsed = std::from_chars(number.data(), number.data() + number.size(), value);
    if (parsed.ec == std::errc::result_out_of_range) {
      if (overflows(number)) return fail_here(kNumberOutOfRange);
      value = 0;
    } else if (std::isinf(value)) {
      return fail_here(kNumberOutOfRange);
    }
    if (value == 0 && negative) value = -0.0;  // underflow keeps the sign, as does -0
    scalar.kind = Scalar::Kind::kFloat;
    scalar.float_value = value;
    return true;
  }

  // After the opening quote: decodes escapes into `out`, then checks the result is UTF-8.
  bool read_string(std::string& out) {
    out.clear();
    // The first quote ahead bounds the length when the string holds no escaped quote.
    if (const void* quote = std::memchr(bytes_ + pos_, '"', size_ - pos_)) {
      out.reserve(static_cast<std::size_t>(static_cast<const unsigned char*>(quote) - (bytes_ + pos_)));
    }
    for (;;) {
      const std::size_t run_start = pos_;
      while (pos_ < size_ && (kClasses[bytes_[pos_]] & kStringStop) == 0) ++pos_;
      out.append(body_.data() + run_start, pos_ - run_start);
      if (at_end()) return fail_here(kEofString);
      const unsigned char c = bytes_[pos_++];
      if (c == '"') {
        // Escapes always decode to whole, valid sequences, so checking the decoded text is the
        // same as checking the raw bytes between them.
        if (!is_valid_utf8(out)) return fail_here(kInvalidCodePoint);
        return true;
      }
      if (c != '\\') return fail_here(kControlCharacter);
      if (at_end()) return fail_here(kEofString);
      switch (bytes_[pos_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!read_unicode_escape(out)) return false;
          break;
        default:
          return fail_here(kInvalidEscape);
      }
    }
  }

  // The four hex digits after "\u"; on success `unit` holds them.
  bool read_hex4(std::uint32_t& unit) {
    if (size_ - pos_ < 4) {
      pos_ = size_;
      return fail_here(kEofString);
    }
    unit = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = bytes_[pos_++];
      valid = valid && (kClasses[c] & kHexDigit) != 0;
      if (valid) unit = (unit << 4) | hex_value(c);
    }
    return valid || fail_here(kInvalidEscape);
  }

  // After "\u": one code unit, or a surrogate pair written as two escapes.
  bool read_unicode_escape(std::string& out) {
    std::uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneLeadingSurrogate);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (at_end()) return fail_here(kEofString);
      if (bytes_[pos_++] != '\\') return fail_here(kUnexpectedEndOfHexEscape);
      if (at_end()) return fail_here(kEofString);
      if (bytes_[pos_++] != 'u') return fail_here(kUnexpectedEndOfHexEscape);
      std::uint32_t low = 0;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail_here(kLoneLeadingSurrogate);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // ---- ignored values: checked for well-formedness only, to any depth, without recursion ----

  // After the opening quote. Escapes are checked, but neither decoded nor checked as UTF-8 or
  // surrogates; a control byte is reported without being taken.
  bool skip_string() {
    for (;;) {
      while (pos_ < size_ && (kClasses[bytes_[pos_]] & kStringStop) == 0) ++pos_;
      if (at_end()) return fail_here(kEofString);
      const unsigned char c = bytes_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail_here(kControlCharacter);
      ++pos_;
      if (at_end()) return fail_here(kEofString);
      switch (bytes_[pos_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!read_hex4(unit)) return false;
          break;
        }
        default:
          return fail_here(kInvalidEscape);
      }
    }
  }

  // Same grammar as read_number, but a missing digit is "invalid number" even at the end, and
  // the value is never computed, so there is no range check.
  bool skip_number() {
    if (peek() == '-') ++pos_;
    if (at_end()) return fail_here(kInvalidNumber);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail_next(kInvalidNumber);
    } else if (is_digit(peek())) {
      skip_digits();
    } else {
      return take_and_fail(kInvalidNumber);
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end() || !is_digit(peek())) return take_and_fail(kInvalidNumber);
      skip_digits();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return take_and_fail(kInvalidNumber);
      skip_digits();
    }
    return true;
  }

  // At the '"' of a key of an ignored object: the key, whitespace and the colon.
  bool skip_member_key() {
    ++pos_;
    if (!skip_string()) return false;
    skip_whitespace();
    if (at_end()) return fail_here(kEofObject);
    if (peek() != ':') return fail_next(kExpectedColon);
    ++pos_;
    return true;
  }

  // The open containers, one bit each (1 = object), so that depth costs 1/8 byte per level.
  void push(bool is_object) {
    const std::size_t word = depth_ / 64;
    if (word == open_.size()) open_.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    open_[word] = is_object ? (open_[word] | bit) : (open_[word] & ~bit);
    ++depth_;
  }
  bool top_is_object() const {
    return ((open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u) != 0;
  }

  bool skip_value() {
    depth_ = 0;
    for (;;) {
      // A value starts here: a scalar, or a container that is opened (and left open unless it
      // is empty).
      skip_whitespace();
      if (at_end()) return fail_here(kEofValue);
      bool opened = false;
      switch (peek()) {
        case '"':
          ++pos_;
          if (!skip_string()) return false;
          break;
        case 't':
          ++pos_;
          if (!read_rest_of_literal("rue")) return false;
          break;
        case 'f':
          ++pos_;
          if (!read_rest_of_literal("alse")) return false;
          break;
        case 'n':
          ++pos_;
          if (!read_rest_of_literal("ull")) return false;
          break;
        case '[':
          ++pos_;
          skip_whitespace();
          if (at_end()) return fail_here(kEofList);
          if (peek() == ']') {
            ++pos_;
          } else {
            push(false);
            opened = true;
          }
          break;
        case '{':
          ++pos_;
          skip_whitespace();
          if (at_end()) return fail_here(kEofObject);
          if (peek() == '}') {
            ++pos_;
          } else {
            if (peek() != '"') return fail_next(kKeyMustBeAString);
            if (!skip_member_key()) return false;
            push(true);
            opened = true;
          }
          break;
        default:
          if (peek() == '-' || is_digit(peek())) {
            if (!skip_number()) return false;
            break;
          }
          return fail_next(kExpectedValue);
      }
      if (opened) continue;  // its first element or member value comes next

      // A value is complete: close what ends here, until a comma asks for another value.
      for (;;) {
        if (depth_ == 0) return true;
        const bool in_object = top_is_object();
        skip_whitespace();
        if (at_end()) return fail_here(in_object ? kEofObject : kEofList);
        const unsigned char c = peek();
        if (c == ',') {
          ++pos_;
          if (in_object) {
            skip_whitespace();
            if (at_end()) return fail_here(kEofValue);
            if (peek() != '"') return fail_next(kKeyMustBeAString);
            if (!skip_member_key()) return false;
          }
          break;
        }
        if (c != (in_object ? '}' : ']')) {
          return fail_next(in_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
        }
        ++pos_;
        --depth_;
      }
    }
  }

  std::string_view body_;
  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t error_at_ = 0;
  std::string key_;                  // the current top-level key, decoded
  std::vector<std::uint64_t> open_;  // the containers open in an ignored value
  std::size_t depth_ = 0;
};

}  // namespace

std::variant<StartParams, std::string> read_start_params(std::string_view body) {
  return Reader(body).run();
}

}  // namespace helper
