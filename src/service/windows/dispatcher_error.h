#pragma once
// The one line the executable writes when it cannot become a service, typically because it was
// started from a command prompt instead of by the service manager (error 1063):
//   Error: Winapi(Os { code: 1063, kind: Uncategorized, message: "…" })
// Pure text functions, so that the exact bytes can be tested without a service manager.
#include <string>
#include <string_view>

namespace helper {

// The category named in the rendering: NotFound, PermissionDenied, InvalidInput, InvalidData or
// Uncategorized.
std::string_view error_kind_name(int code);

// `text` in the quoted form of the rendering, escaped the way the start body's reader quotes a
// string: `"` and `\` behind a backslash, tab, CR, LF and NUL as \t \r \n \0, every other
// character it escapes (controls, format and unassigned code points, separators other than the
// plain space, combining marks...) as \u{hex} in lower case. Bytes that are not valid UTF-8 show
// as the replacement character U+FFFD.
std::string escape_message(std::string_view text);

// The whole line without its line end, for `code` with the system's message `message`.
std::string render_winapi_error(int code, std::string_view message);

// The same with the system's message for `code` (or the fallback where the system has none).
std::string dispatcher_failure_line(int code);

}  // namespace helper
