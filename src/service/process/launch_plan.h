#pragma once
// What a launch starts, decided before the operating system is asked: the checks of `path` and
// `arg` in their fixed order and the search for the program. Pure functions over the facts the
// platform backends gather (search directories, a test for files), so the rules can be tested
// on every platform.
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace helper {

struct LaunchPlan {
  std::string application;   // the file the system starts
  std::string command_line;  // Windows only: the child's whole command line (UTF-8)
  std::string batch_script;  // Windows only: the batch file cmd.exe is to run, when it is one
};

// A launch refused before process creation; `message` is answered and logged as it stands.
struct LaunchRefusal {
  std::string message;
};

using PlanResult = std::variant<LaunchPlan, LaunchRefusal>;
using FileTest = std::function<bool(const std::string&)>;

struct WindowsSearch {
  // Searched in order for a `path` without a directory part: the service's own directory, the
  // system directory, the Windows directory, then each PATH entry. Never the current directory.
  std::vector<std::string> directories;
  std::string system_directory;  // where cmd.exe for batch files comes from
  FileTest is_file;              // an existing file, not a directory
};

// Checks, in order: NUL in `path` or `arg`; `path` empty or ending in \ or /; resolution
// ("program not found"); a CR or LF in the argument of a batch file.
PlanResult plan_windows_launch(std::string_view path, std::string_view arg, const WindowsSearch& search);

struct PosixSearch {
  // Searched in order for a `path` without "/": the service's own directory, then each PATH
  // entry. Never the current directory.
  std::vector<std::string> directories;
  FileTest is_program;  // a regular file the service may execute
};

// Checks, in order: NUL in `path` or `arg`; `path` empty or ending in /; resolution.
PlanResult plan_posix_launch(std::string_view path, std::string_view arg, const PosixSearch& search);

// The entries of a PATH-like list, empty entries skipped.
std::vector<std::string> split_search_path(std::string_view value, char separator);

// The directories of a PATH value that a search may use: only absolute ones. A relative entry
// ("." or "bin") would resolve against the service's working directory and bring back the
// current-directory search that the launch rules exclude.
std::vector<std::string> posix_search_path(std::string_view value);    // entries starting with "/"
std::vector<std::string> windows_search_path(std::string_view value);  // "C:\...", "C:/...", "\\server\..."

}  // namespace helper
