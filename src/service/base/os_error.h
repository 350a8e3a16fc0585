#pragma once
// Texts for operating-system error numbers, in the one shape the service uses everywhere:
// the system's own message, trailing line breaks and blanks removed, then " (os error N)".
#include <string>

namespace helper {

// The system's message for `code` (FormatMessageW on Windows, strerror elsewhere), trimmed.
// Empty when the system has no text for the code.
std::string system_message(int code);

// system_message(code), or a fallback naming the code when the system has no text for it.
std::string os_message(int code);

// os_message(code) + " (os error N)".
std::string os_error_text(int code);

// The last error of the calling thread (GetLastError / errno).
int last_os_error();

}  // namespace helper
