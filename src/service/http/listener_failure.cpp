#include "service/http/listener_failure.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace helper {
namespace {
std::atomic<FatalHandler> g_handler{nullptr};
}

void set_fatal_handler(FatalHandler handler) { g_handler.store(handler); }

void fail_listener(const std::string& text, int os_error) {
#ifdef _WIN32
  // The same bytes as on Linux: a bare LF, not the C runtime's CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (FatalHandler handler = g_handler.load()) handler(os_error);
  // Nothing is shut down in order: the process simply ends.
  std::_Exit(kListenerFailureExitCode);
}

}  // namespace helper
