#pragma once
// The hub the protocol tests and fuzzers serve the routes over: a real hub and log, whose
// launcher refuses every program (as the service refuses a path without a file name or one that
// names no program), so that no input can start a process; start, stop and logs otherwise behave
// as in the service (a refusal is logged and answered, the log grows and is read back).
#include <memory>
#include <string>
#include <variant>

#include "service/hub/hub.h"
#include "service/process/launch_messages.h"

namespace helper::support {

inline Hub& offline_hub() {
  static Hub hub(
      std::make_shared<LogRing>(), [](PipeReader&&, std::shared_ptr<LogRing>) { return false; },
      [](const std::string& path, const std::string&) -> std::variant<LaunchedChild, std::string> {
        return std::string(path.empty() ? kNoFileNameMessage : kProgramNotFoundMessage);
      });
  return hub;
}

}  // namespace helper::support
