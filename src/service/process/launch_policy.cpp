#include "service/process/launch_policy.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "service/base/ascii.h"
#include "service/base/no_destructor.h"
#include "service/base/quote.h"

namespace helper {

namespace {

// A path split into its components, with what precedes the first one (the root: "/", "C:",
// "\\server\share") kept as the first component, in the form the comparison uses.
struct SplitPath {
  std::vector<std::string> components;
  bool folder = false;  // ended in a separator
};

bool is_separator(char c, PathStyle style) { return style == PathStyle::windows ? is_windows_separator(c) : c == '/'; }

// The components of an absolute path, or nothing for a relative one or one with "." or "..".
std::optional<SplitPath> split_absolute(std::string_view raw, PathStyle style) {
  std::string path = style == PathStyle::windows ? plain_windows_path(raw) : std::string(raw);
  SplitPath split;
  std::size_t position = 0;
  if (style == PathStyle::posix) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    split.components.emplace_back("/");
  } else if (starts_with_drive_root(path)) {
    split.components.push_back(std::string(1, ascii_lower(path[0])) + ":");
    position = 2;
  } else if (path.size() > 2 && is_separator(path[0], style) && is_separator(path[1], style) &&
             !is_separator(path[2], style)) {
    split.components.emplace_back("\\\\");  // a UNC path: the server and share follow as components
    position = 2;
  } else {
    return std::nullopt;
  }
  while (position < path.size()) {
    while (position < path.size() && is_separator(path[position], style)) ++position;
    std::size_t end = position;
    while (end < path.size() && !is_separator(path[end], style)) ++end;
    if (end == position) break;
    std::string component = path.substr(position, end - position);
    if (component == "." || component == "..") return std::nullopt;
    if (style == PathStyle::windows) {
      for (char& c : component) c = ascii_lower(c);
    }
    split.components.push_back(std::move(component));
    position = end;
  }
  split.folder = !path.empty() && is_separator(path.back(), style);
  return split;
}

bool entry_allows(const SplitPath& program, const SplitPath& entry) {
  if (!entry.folder) {
    return !program.folder && program.components == entry.components;
  }
  // A folder allows what lies below it, never the folder itself.
  if (program.components.size() <= entry.components.size()) return false;
  for (std::size_t i = 0; i < entry.components.size(); ++i) {
    if (program.components[i] != entry.components[i]) return false;
  }
  return true;
}

struct SourceSlot {
  std::mutex mutex;
  AllowedProgramsSource source;
};

SourceSlot& source_slot() {
  static NoDestructor<SourceSlot> slot;
  return slot.get();
}

}  // namespace

bool launch_allowed(std::string_view final_path, const std::vector<std::string>& entries, PathStyle style) {
  const auto program = split_absolute(final_path, style);
  if (!program) return false;
  return std::any_of(entries.begin(), entries.end(), [&program, style](const std::string& text) {
    const auto entry = split_absolute(text, style);
    return entry && entry_allows(*program, *entry);
  });
}

std::string launch_policy_refusal(std::string_view program) {
  return "the service's launch policy does not allow the program \"" + escaped(program) + "\"";
}

void set_allowed_programs_source(AllowedProgramsSource source) {
  auto& slot = source_slot();
  const std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

std::optional<std::vector<std::string>> allowed_programs() {
  auto& slot = source_slot();
  AllowedProgramsSource source;
  {
    const std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  if (!source) return std::nullopt;
  return source();
}

}  // namespace helper
