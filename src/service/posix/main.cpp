// Linux host: serves the control API in the foreground until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdlib>

#include "service/http/runtime.h"
#include "service/http/serve_api.h"
#include "service/hub/hub.h"
#include "service/hub/output_capture.h"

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

// Large blocks (joined logs, request bodies, the buffers of big reads) are mapped from the system
// on their own and go back to it when freed. By default glibc raises the size from which it does
// so to the largest block freed so far, after which such blocks come from the heap, whose free
// space goes back to the system only from its top: after a burst of load the service would stay
// large for as long as a single connection is open. Setting the thresholds turns that off.
void tune_heap() {
#if defined(__GLIBC__)
  // glibc's own starting points, kept fixed.
  constexpr int kMapFromBytes = 128 * 1024;
  constexpr int kTrimFromBytes = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimFromBytes);
#endif
}

}  // namespace

int main() {
  tune_heap();
  raise_descriptor_limit();
  struct sigaction action {};
  action.sa_handler = end_at_once;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  helper::Runtime runtime;
  helper::process_hub().set_reader_starter(helper::output_readers_on(runtime.capture_context().get_executor()));
  runtime.block_on([] { return helper::serve_api(helper::process_hub()); });
  return 0;
}
