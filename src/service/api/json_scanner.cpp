#include "service/api/json_scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "service/api/json_messages.h"
#include "service/base/utf8.h"

namespace helper::json {
namespace {

// Byte classes, looked up once per byte in the hot loops.
enum : std::uint8_t {
  kWhitespace = 1,  // space, tab, CR, LF; nothing else (no BOM, form feed or NUL)
  kStringStop = 2,  // ends a run of raw string bytes: '"', '\\' and every byte below 0x20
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

}  // namespace

std::string JsonScanner::error_text() const { return with_position(message_, body_, error_at_); }

// ---- failures: "here" is the last byte taken, "next" the byte only looked at ----
bool JsonScanner::fail_here(std::string_view message) {
  message_.assign(message);
  error_at_ = pos_;
  return false;
}

bool JsonScanner::fail_here(std::string message) {
  message_ = std::move(message);
  error_at_ = pos_;
  return false;
}

bool JsonScanner::fail_next(std::string_view message) {
  message_.assign(message);
  error_at_ = pos_ < size_ ? pos_ + 1 : size_;
  return false;
}

// Takes one more byte (if there is one) and fails there.
bool JsonScanner::take_and_fail(std::string_view message) {
  if (pos_ < size_) ++pos_;
  return fail_here(message);
}

void JsonScanner::skip_whitespace() {
  while (pos_ < size_ && (kClasses[bytes_[pos_]] & kWhitespace) != 0) ++pos_;
}

void JsonScanner::skip_digits() {
  while (pos_ < size_ && is_digit(bytes_[pos_])) ++pos_;
}

// A number or literal at pos_ (whitespace already skipped, not at the end), read whole.
bool JsonScanner::read_scalar(Scalar& scalar) {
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

bool JsonScanner::read_rest_of_literal(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return fail_here(kEofValue);
    if (bytes_[pos_++] != static_cast<unsigned char>(expected)) return fail_here(kExpectedIdent);
  }
  return true;
}

// The grammar of a number, shared by numbers whose value matters and numbers that are skipped;
// they differ only in the message for a digit missing at the end of the body.
bool JsonScanner::scan_number(std::string_view missing_at_end, NumberShape& shape) {
  shape.negative = peek() == '-';
  if (shape.negative) ++pos_;
  const auto digits = [&] {
    if (at_end()) return fail_here(missing_at_end);
    if (!is_digit(peek())) return take_and_fail(kInvalidNumber);
    skip_digits();
    return true;
  };
  if (!at_end() && peek() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek())) return fail_next(kInvalidNumber);
  } else if (!digits()) {
    return false;
  }
  shape.integer_end = pos_;
  shape.is_float = false;
  if (!at_end() && peek() == '.') {
    shape.is_float = true;
    ++pos_;
    if (!digits()) return false;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    shape.is_float = true;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (!digits()) return false;
  }
  return true;
}

// A number whose value matters: it is named in the message.
bool JsonScanner::read_number(Scalar& scalar) {
  const std::size_t start = pos_;
  NumberShape shape;
  if (!scan_number(kEofValue, shape)) return false;
  const bool negative = shape.negative;
  const std::size_t integer_end = shape.integer_end;
  const bool is_float = shape.is_float;
  const char* const text = body_.data();
  if (!is_float) {
    // An integer when it fits 0..2^64-1 or -2^63..-1; -0 and larger magnitudes are floats.
    const char* const digits = text + (negative ? start + 1 : start);
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits, text + integer_end, magnitude);
    if (parsed.ec == std::errc() && magnitude != 0 && negative && magnitude <= std::uint64_t{1} << 63) {
      scalar.kind = Scalar::Kind::kNegative;
      scalar.negative_value = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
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
bool JsonScanner::read_string(std::string& out) {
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
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (!read_unicode_escape(out)) return false;
        break;
      default:
        return fail_here(kInvalidEscape);
    }
  }
}

// The four hex digits after "\u"; on success `unit` holds them.
bool JsonScanner::read_hex4(std::uint32_t& unit) {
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
bool JsonScanner::read_unicode_escape(std::string& out) {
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
bool JsonScanner::skip_string() {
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
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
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
bool JsonScanner::skip_number() {
  NumberShape shape;
  return scan_number(kInvalidNumber, shape);
}

// At the '"' of a key of an ignored object: the key, whitespace and the colon.
bool JsonScanner::skip_member_key() {
  ++pos_;
  if (!skip_string()) return false;
  skip_whitespace();
  if (at_end()) return fail_here(kEofObject);
  if (peek() != ':') return fail_next(kExpectedColon);
  ++pos_;
  return true;
}

// The open containers, one bit each (1 = object), so that depth costs 1/8 byte per level.
void JsonScanner::push(bool is_object) {
  const std::size_t word = depth_ / 64;
  if (word == open_.size()) open_.push_back(0);
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  open_[word] = is_object ? (open_[word] | bit) : (open_[word] & ~bit);
  ++depth_;
}

bool JsonScanner::top_is_object() const { return ((open_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1u) != 0; }

bool JsonScanner::skip_value() {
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
      if (c != static_cast<unsigned char>(in_object ? '}' : ']')) {
        return fail_next(in_object ? kExpectedObjectCommaOrEnd : kExpectedListCommaOrEnd);
      }
      ++pos_;
      --depth_;
    }
  }
}

}  // namespace helper::json
