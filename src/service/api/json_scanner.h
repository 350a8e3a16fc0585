#pragma once
// The lexical half of the start body's reader: one pass over JSON text with exact failure
// positions. Strings are decoded (escapes, surrogate pairs, a UTF-8 check); numbers and literals
// are read whole so that a message can name them; values nobody asked for are checked for
// well-formedness only, to any depth, without recursion. The mapping onto a record sits on top
// (start_params.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/json_value_text.h"

namespace helper::json {

// Every step reports failure by returning false after recording the message and the index of
// its position; `pos_` is the number of bytes taken so far.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view body)
      : body_(body), bytes_(reinterpret_cast<const unsigned char*>(body.data())), size_(body.size()) {}

  // The recorded failure with its place: "<message> at line L column C".
  std::string error_text() const;

 protected:
  // ---- failures: "here" is the last byte taken, "next" the byte only looked at ----
  bool fail_here(std::string_view message);

  bool fail_here(std::string message);

  bool fail_next(std::string_view message);

  // Takes one more byte (if there is one) and fails there.
  bool take_and_fail(std::string_view message);

  bool at_end() const { return pos_ == size_; }

  unsigned char peek() const { return bytes_[pos_]; }

  void skip_whitespace();

  // A number or literal at pos_ (whitespace already skipped, not at the end), read whole.
  bool read_scalar(Scalar& scalar);

  // After the opening quote: decodes escapes into `out`, then checks the result is UTF-8.
  bool read_string(std::string& out);

  bool skip_value();

  std::size_t pos_ = 0;

 private:
  void skip_digits();

  bool read_rest_of_literal(std::string_view rest);

  // What scan_number saw of a number it took whole.
  struct NumberShape {
    bool negative = false;
    std::size_t integer_end = 0;  // where the integer part ends
    bool is_float = false;        // a fraction or an exponent follows it
  };
  // Takes a number's grammar; a digit missing at the end of the body fails with `missing_at_end`.
  bool scan_number(std::string_view missing_at_end, NumberShape& shape);

  // A number whose value matters: it is named in the message.
  bool read_number(Scalar& scalar);

  // The four hex digits after "\u"; on success `unit` holds them.
  bool read_hex4(std::uint32_t& unit);

  // After "\u": one code unit, or a surrogate pair written as two escapes.
  bool read_unicode_escape(std::string& out);

  // ---- ignored values: checked for well-formedness only, to any depth, without recursion ----
  // After the opening quote. Escapes are checked, but neither decoded nor checked as UTF-8 or
  // surrogates; a control byte is reported without being taken.
  bool skip_string();

  // Same grammar as read_number, but a missing digit is "invalid number" even at the end, and
  // the value is never computed, so there is no range check.
  bool skip_number();

  // At the '"' of a key of an ignored object: the key, whitespace and the colon.
  bool skip_member_key();

  // The open containers, one bit each (1 = object), so that depth costs 1/8 byte per level.
  void push(bool is_object);

  bool top_is_object() const;

  std::string_view body_;
  const unsigned char* bytes_;
  std::size_t size_;
  std::string message_;
  std::size_t error_at_ = 0;
  std::vector<std::uint64_t> open_;  // the containers open in an ignored value, one bit each
  std::size_t depth_ = 0;
};

}  // namespace helper::json
