// Linux host: serves the control API in the foreground until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "service/http/runtime.h"
#include "service/http/serve_api.h"

namespace {

// Like the Windows service's stop: the process ends at once, nothing is shut down in order, and
// a child launched through the API keeps running (it has a process group of its own).
extern "C" void end_at_once(int) { _exit(0); }

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  helper::Runtime runtime;
  runtime.block_on(helper::serve_api);
  return 0;
}
