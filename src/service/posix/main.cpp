// Linux host: serves the control API in the foreground until SIGTERM or SIGINT.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/runtime.h"
#include "service/http/serve_api.h"
#include "service/hub/hub.h"
#include "service/hub/output_capture.h"
#include "service/posix/heap_policy.h"
#include "service/process/launch_policy.h"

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

// The launch policy's list: "--allow PATH", as often as needed. False (with a line on standard
// error) for anything else, so a mistyped option never runs the service without the policy meant;
// an empty PATH (an unset shell variable) is such a mistake too.
bool read_arguments(int argc, char** argv, std::vector<std::string>& allowed) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--allow" && i + 1 < argc && argv[i + 1][0] != '\0') {
      allowed.emplace_back(argv[++i]);
      continue;
    }
    std::fprintf(stderr,
                 "helper: usage: helper [--allow PATH]... (the programs, or folders ending in /, it may start)\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> allowed;
  if (!read_arguments(argc, argv, allowed)) {
    return 2;
  }
  if (!allowed.empty()) {
    helper::set_allowed_programs_source([allowed] { return std::optional(allowed); });
  }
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
