/*
 * Turns a requested program path and its one argument into either a LaunchPlan or a LaunchRefusal
 * that carries a fixed message. The search-path functions split a PATH-like value and drop entries
 * that depend on the working directory. The planners walk the directories given in their search
 * argument in order, and the first hit wins. They keep no state and ask about files through the
 * search's callbacks, so the rules of both platforms can be exercised on either one.
 */
#include "service/process/launch_plan.h"

#include "service/base/ascii.h"

#include <algorithm>

#include "service/process/command_line.h"
#include "service/process/launch_messages.h"
#include "service/process/windows_path.h"

namespace helper {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The separator added is the first of `separators`, though any of them at the end of `directory`
// counts as present: with "\\/", "C:/bin/" and "a.exe" give "C:/bin/a.exe". An empty directory
// yields the bare name.
std::string join(std::string_view directory, std::string_view name, std::string_view separators) {
  std::string out(directory);
  if (!out.empty() && separators.find(out.back()) == std::string_view::npos) {
    out += separators.front();
  }
  out += name;
  return out;
}

}  // namespace

// Empty entries are dropped, so "/a::/b:" split at ':' gives "/a" and "/b".
std::vector<std::string> split_search_path(std::string_view value, char separator) {
  std::vector<std::string> entries;
  while (!value.empty()) {
    const auto end = value.find(separator);
    const auto entry = value.substr(0, end);
    if (!entry.empty()) {
      entries.emplace_back(entry);
    }
    if (end == std::string_view::npos) {
      break;
    }
    value.remove_prefix(end + 1);
  }
  return entries;
}

std::vector<std::string> posix_search_path(std::string_view value) {
  std::vector<std::string> entries = split_search_path(value, ':');
  // front() needs a non-empty string, which split_search_path guarantees.
  std::erase_if(entries, [](const std::string& entry) { return entry.front() != '/'; });
  return entries;
}

std::vector<std::string> windows_search_path(std::string_view value) {
  std::vector<std::string> entries = split_search_path(value, ';');
  // A drive with its root, or a UNC path. "\\dir" (the current drive's root) and "C:dir" (the
  // current directory of drive C:) depend on the working directory too.
  std::erase_if(entries, [](const std::string& entry) {
    const bool unc = entry.size() >= 2 && is_windows_separator(entry[0]) && is_windows_separator(entry[1]);
    return !starts_with_drive_root(entry) && !unc;
  });
  return entries;
}

PlanResult plan_windows_launch(std::string_view path, std::string_view arg, const WindowsSearch& search) {
  constexpr std::string_view separators = "\\/";
  if (has_nul(path) || has_nul(arg)) {
    return LaunchRefusal{std::string(kNulByteMessage)};
  }
  if (path.empty() || separators.find(path.back()) != std::string_view::npos) {
    return LaunchRefusal{std::string(kNoFileNameMessage)};
  }

  std::string resolved;
  if (path.find_first_of(separators) != std::string_view::npos) {
    resolved = path;
    // The name with ".exe" added is preferred: "C:\t\run.bat" becomes "C:\t\run.bat.exe" if that
    // file exists. Otherwise the path stays as given, without a check that it exists.
    if (!iends_with(path, ".exe")) {
      std::string with_exe = resolved + ".exe";
      if (search.is_file(with_exe)) {
        resolved = std::move(with_exe);
      }
    }
  } else {
    std::string name(path);
    // Any dot suppresses the suffix: "tool" is searched as "tool.exe", "tool.v2" as it stands.
    if (name.find('.') == std::string::npos) {
      name += ".exe";
    }
    for (const auto& directory : search.directories) {
      std::string candidate = join(directory, name, separators);
      if (search.is_file(candidate)) {
        resolved = std::move(candidate);
        break;
      }
    }
    if (resolved.empty()) {
      return LaunchRefusal{std::string(kProgramNotFoundMessage)};
    }
  }

  if (is_batch_file(resolved)) {
    // The batch quoting passes line breaks through unchanged, so they are refused here.
    if (arg.find_first_of("\r\n") != std::string_view::npos) {
      return LaunchRefusal{std::string(kBatchArgumentsMessage)};
    }
    // Run the system's own interpreter by full path, never one found elsewhere, and give it a
    // command line on which the argument cannot become a command.
    std::string interpreter = join(search.system_directory, "cmd.exe", separators);
    // Built before `resolved` is moved into the plan.
    std::string line = batch_command_line(resolved, arg);
    return LaunchPlan{std::move(interpreter), std::move(line), std::move(resolved)};
  }
  // The child sees the path as the caller wrote it, not the resolved one.
  return LaunchPlan{std::move(resolved), command_line(path, arg), {}};
}

PlanResult plan_posix_launch(std::string_view path, std::string_view arg, const PosixSearch& search) {
  if (has_nul(path) || has_nul(arg)) {
    return LaunchRefusal{std::string(kNulByteMessage)};
  }
  if (path.empty() || path.back() == '/') {
    return LaunchRefusal{std::string(kNoFileNameMessage)};
  }
  // A path with a slash skips the search and is_program.
  if (path.find('/') != std::string_view::npos) {
    return LaunchPlan{std::string(path), {}, {}};
  }
  for (const auto& directory : search.directories) {
    std::string candidate = join(directory, path, "/");
    if (search.is_program(candidate)) {
      return LaunchPlan{std::move(candidate), {}, {}};
    }
  }
  return LaunchRefusal{std::string(kProgramNotFoundMessage)};
}

}  // namespace helper
