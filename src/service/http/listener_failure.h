#pragma once
// The listener's fatal failure: the one text the serving loop writes to standard error.
#include <string>

namespace helper {

// Exit code of a process whose listener could not be set up.
inline constexpr int kListenerFailureExitCode = 2;

// Called with the system error number just before the process ends on a listener failure; the
// Windows host uses it to tell the service manager that the service has stopped.
using FatalHandler = void (*)(int os_error);
void set_fatal_handler(FatalHandler handler);

// Writes `text` and a line end to standard error, runs the fatal handler if one is set, then ends
// the process with kListenerFailureExitCode.
[[noreturn]] void fail_listener(const std::string& text, int os_error);

}  // namespace helper
