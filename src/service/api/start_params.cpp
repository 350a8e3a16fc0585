#include "service/api/start_params.h"

#include "service/api/json_messages.h"
#include "service/api/json_scanner.h"

namespace helper {
namespace {

using namespace json;

// The mapping of a body onto StartParams: the object form with the members "path" and "arg",
// or the array form of two strings.
class StartParamsReader : public JsonScanner {
 public:
  using JsonScanner::JsonScanner;

  std::variant<StartParams, std::string> run() {
    StartParams params;
    if (read_body(params)) return params;
    return error_text();
  }

 private:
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

  std::string key_;  // the current top-level key, decoded
};

}  // namespace

std::variant<StartParams, std::string> read_start_params(std::string_view body) {
  return StartParamsReader(body).run();
}

}  // namespace helper
