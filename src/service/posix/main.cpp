// Linux host: serves the control API in the foreground until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "service/http/runtime.h"
#include "service/http/serve_api.h"
#include "service/hub/hub.h"
#include "service/hub/output_capture.h"
#include "service/posix/heap_policy.h"

namespace {

// Like the Windows service's stop: the process ends at once, nothing is shut down in order, and
// a child launched through the API keeps running (it has a process group of its own).
extern "C" void end_at_once(int) { _exit(0); }

// Every connection holds a descriptor, and a launch needs a few for its pipes: take the whole
// allowance the system grants (the soft limit is often far below the hard one), so that many
// connections do not starve a launch. A failure leaves the limit as it was.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  raise_descriptor_limit();
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  helper::Runtime runtime;
  // The heap is given back on the main thread, which accepts connections and serves none.
  helper::install_heap_policy(runtime.main_context().get_executor());
  helper::process_hub().set_reader_starter(helper::output_readers_on(runtime.capture_context().get_executor()));
  runtime.block_on([] { return helper::serve_api(helper::process_hub()); });
  return 0;
}
