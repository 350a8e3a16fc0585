#pragma once
// How Windows reads a program path before anything is opened by it: which paths lead to a file on
// a disk, which to another machine, and which to a device or the object manager, where an open is
// itself an action (a named pipe's server sees a client connect and may act as it; a server on the
// network sees the machine's account sign in). Pure text rules, so they are tested on every
// platform.
#include <optional>
#include <string>
#include <string_view>

namespace helper {

bool is_windows_separator(char c);

// "C:\" or "C:/": a drive with its root.
bool starts_with_drive_root(std::string_view path);

// A Windows path without its "\\?\" prefix: "\\?\C:\x" is "C:\x", "\\?\UNC\s\x" is "\\s\x".
std::string plain_windows_path(std::string_view path);

enum class WindowsPathForm {
  file,     // on a drive: absolute, relative, or spelled "\\?\C:\..." / "\??\C:\..."
  network,  // "\\server\share\...", "\\?\UNC\server\share\..."
  device,   // "\\.\...", "\\?\" or "\??\" before anything but a drive or UNC (pipes, GLOBALROOT,
            // volumes), or a last component the system reads as a device (NUL, CON, COM1.exe...)
};
WindowsPathForm windows_path_form(std::string_view path);

// Why the service must not open `path` at all, or nothing. A device's or the object manager's name
// is never a program; another machine's is refused while a launch policy is set, with the
// policy's message (`by_policy`), as the policy refuses what it cannot vouch for.
struct PathFormRefusal {
  std::string message;
  bool by_policy = false;
};
std::optional<PathFormRefusal> refuse_before_opening(std::string_view path, bool policy_set);

// The path to hand to process creation for a file whose final path (as the system reports it for
// the open file, "\\?\" first) is `final_path`: its plain form when the system reads that back as
// the same file (short enough, no component ending in a dot or a blank, which it would strip, no
// device name), else the final path itself. Programs see their own name in the plain form, as
// when they are started by hand.
std::string startable_windows_path(std::string_view final_path);

}  // namespace helper
