#include "service/base/os_error.h"

namespace helper {

std::string os_message(int code) {
  std::string text = system_message(code);
  if (text.empty()) {
    // Wine, for one, has no texts for several Winsock codes (10048 among them).
    text = "Unknown error " + std::to_string(code);
  }
  return text;
}

std::string os_error_text(int code) { return os_message(code) + " (os error " + std::to_string(code) + ")"; }

}  // namespace helper
