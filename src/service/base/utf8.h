#pragma once
// UTF-8 as the service reads it from children, request bodies and the system: validation, lossy
// decoding, and the fast scan over ASCII runs that all of them start with.
#include <cstddef>
#include <string>
#include <string_view>

namespace helper {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The end of the run of ASCII bytes in `bytes` that starts at `from` (eight bytes at a time: most
// text the service handles is ASCII, and this scan is the inner loop of every decoder here).
std::size_t ascii_run_end(std::string_view bytes, std::size_t from = 0);

inline bool is_ascii(std::string_view bytes) { return ascii_run_end(bytes) == bytes.size(); }

// Decodes the well-formed sequence at bytes[i] into `cp` and advances `i` past it. Otherwise
// returns false and advances `i` past the maximal subpart of the ill-formed sequence (at least
// one byte), which a lossy decoder replaces by one U+FFFD (Unicode's recommended practice).
bool next_code_point(std::string_view bytes, std::size_t& i, char32_t& cp);

// Whether `bytes` is well-formed UTF-8 (shortest forms of scalar values only).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence becomes one U+FFFD;
// valid input is unchanged. The result has room for `spare` more bytes, so that a caller that
// appends a line feed needs no second allocation.
std::string decode_utf8_lossy(std::string_view bytes, std::size_t spare = 1);

// Appends the UTF-8 encoding of the scalar value `cp`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace helper
