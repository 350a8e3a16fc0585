#include "service/hub/fatal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace helper {
namespace {
std::atomic<FatalHandler> g_handler{nullptr};
}

void set_fatal_handler(FatalHandler handler) { g_handler.store(handler); }

void fail_listener(const std::string& text, int os_error) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
  if (FatalHandler handler = g_handler.load()) handler(os_error);
  // Nothing is shut down in order: the process simply ends.
  std::_Exit(kListenerFailureExitCode);
}

}  // namespace helper
