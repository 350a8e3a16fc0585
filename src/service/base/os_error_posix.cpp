#include <cerrno>
#include <cstring>

#include "service/base/os_error.h"

namespace helper {

std::string system_message(int code) {
  char buffer[256] = {};
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text != nullptr ? text : "";
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

int last_os_error() { return errno; }

}  // namespace helper
