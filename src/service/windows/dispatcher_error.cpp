/*
 * Builds the failure line from an error number: the number picks a kind, the system's message is
 * escaped, and both go into a fixed template.
 */
#include "service/windows/dispatcher_error.h"

#include "service/base/os_error.h"
#include "service/base/quote.h"

namespace helper {
namespace {}  // namespace

// The views returned point at string literals, so they stay valid after the call.
std::string_view error_kind_name(int code) {
  switch (code) {
    case 2:  // ERROR_FILE_NOT_FOUND
    case 3:  // ERROR_PATH_NOT_FOUND
      return "NotFound";
    case 5:  // ERROR_ACCESS_DENIED
      return "PermissionDenied";
    case 13:  // ERROR_INVALID_DATA
      return "InvalidData";
    case 87:  // ERROR_INVALID_PARAMETER
      return "InvalidInput";
    default:
      return "Uncategorized";
  }
}

std::string escape_message(std::string_view text) { return escaped(text); }

std::string render_winapi_error(int code, std::string_view message) {
  std::string line = "Error: Winapi(Os { code: " + std::to_string(code) + ", kind: ";
  line += error_kind_name(code);
  // Unescaped, a quote in the message would close the field early and a line feed would split the
  // line.
  line += ", message: \"" + escape_message(message) + "\" })";
  return line;
}

std::string dispatcher_failure_line(int code) { return render_winapi_error(code, os_message(code)); }

}  // namespace helper
