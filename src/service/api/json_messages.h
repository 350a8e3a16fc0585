#pragma once
// The start body reader's messages. Clients show them to people and compare them byte for byte:
// never reword one.
#include <string_view>

namespace helper::json {

// Also used when the body ends inside a literal, or after a comma in a skipped object.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
// For a literal that starts with t, f or n and then goes wrong, such as "nulx"; a byte that can
// start no value gives kExpectedValue.
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
// Only for values too large, such as 1e400; 1e-400 is read as 0.
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
// Also used when a leading surrogate is followed by an escape that is not a trailing one.
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kMissingPath = "missing field `path`";
constexpr std::string_view kMissingArg = "missing field `arg`";
constexpr std::string_view kDuplicatePath = "duplicate field `path`";
constexpr std::string_view kDuplicateArg = "duplicate field `arg`";
constexpr std::string_view kInvalidLength0 = "invalid length 0, expected struct StartParams with 2 elements";
constexpr std::string_view kInvalidLength1 = "invalid length 1, expected struct StartParams with 2 elements";
constexpr std::string_view kExpectedAString = ", expected a string";
constexpr std::string_view kExpectedStruct = ", expected struct StartParams";

}  // namespace helper::json
