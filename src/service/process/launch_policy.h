#pragma once
// The administrator's launch policy: which programs the service may start, as a list of program
// paths and folders (ending in the separator). The rule is the same on both systems; only where
// the list comes from is the host's (the registry on Windows, the command line on Linux), and
// the host hands it over as a source read at each start, so that a change applies at once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/process/windows_path.h"

namespace helper {

enum class PathStyle {
  posix,    // "/" separates, case counts
  windows,  // "\" or "/" separates, A-Z and a-z are the same, "\\?\" and "\\?\UNC\" are plain forms
};

// Whether `final_path`, the path the system reports for the opened program (links resolved), is
// allowed by `entries`, the list of a policy in force. A list without entries, or with only empty
// ones, allows nothing: a policy set wrong must fail closed (no policy at all is the host's
// "nothing set", see allowed_programs). An entry ending in the
// separator allows the programs in that folder and in its subfolders; any other entry allows the
// one program of exactly that path. Comparison is on whole path components, so "/opt/app/" does
// not allow "/opt/application/x". An entry that is not absolute or has a "." or ".." component
// allows nothing: final paths never have them, and resolving the entry against the service's
// working directory would make the policy depend on where the service happens to run.
bool launch_allowed(std::string_view final_path, const std::vector<std::string>& entries, PathStyle style);

// The answer (and log entry) for a program the policy does not allow.
std::string launch_policy_refusal(std::string_view program);

// The host's source of the list: nothing while no policy is set (every program may start), else
// the policy's list, however empty.
using AllowedProgramsSource = std::function<std::optional<std::vector<std::string>>()>;
void set_allowed_programs_source(AllowedProgramsSource source);
// The policy in force now (calls the source); nothing without a source.
std::optional<std::vector<std::string>> allowed_programs();

}  // namespace helper
