#pragma once
// Where the Windows service's launch policy lives: the REG_MULTI_SZ value AllowedPrograms under
// the service's own key, HKLM\SYSTEM\CurrentControlSet\Services\<name>\Parameters, which only
// administrators can write. Read at every start, so a change applies without a restart.
#include <optional>
#include <string>
#include <vector>

namespace helper {

// The value's entries (UTF-8); nothing (no policy) when the key or the value does not exist. A
// value that is there but empty is a policy that allows nothing, and one that cannot be read as a
// list of paths (another type, no access) gives one entry that allows nothing: a policy the
// administrator set is never dropped for being empty or unreadable. Deleting the value removes it.
std::optional<std::vector<std::string>> read_allowed_programs();

}  // namespace helper
