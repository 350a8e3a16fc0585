#pragma once
// The administrator's launch policy: which programs the service may start, as a list of program
// paths and folders (ending in the separator). The rule is the same on both systems; only where
// the list comes from is the host's (the registry on Windows, the command line on Linux), and
// the host hands it over as a source read at each start, so that a change applies at once.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

enum class PathStyle {
  posix,    // "/" separates, case counts
  windows,  // "\" or "/" separates, A-Z and a-z are the same, "\\?\" and "\\?\UNC\" are plain forms
};

// Whether `final_path`, the path the system reports for the opened program (links resolved), is
// allowed by `entries`. No entry (or only empty ones): every program is. An entry ending in the
// separator allows the programs in that folder and in its subfolders; any other entry allows the
// one program of exactly that path. Comparison is on whole path components, so "/opt/app/" does
// not allow "/opt/application/x". An entry that is not absolute or has a "." or ".." component
// allows nothing: final paths never have them, and resolving the entry against the service's
// working directory would make the policy depend on where the service happens to run.
bool launch_allowed(std::string_view final_path, const std::vector<std::string>& entries, PathStyle style);

// A Windows path without its "\\?\" prefix: "\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x".
std::string plain_windows_path(std::string_view path);

// The answer (and log entry) for a program the policy does not allow.
std::string launch_policy_refusal(std::string_view program);

// The host's source of the list; without one, or when it returns no entry, everything is allowed.
using AllowedProgramsSource = std::function<std::vector<std::string>()>;
void set_allowed_programs_source(AllowedProgramsSource source);
// The list in force now (calls the source).
std::vector<std::string> allowed_programs();

}  // namespace helper
