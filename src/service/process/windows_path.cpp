#include "service/process/windows_path.h"

#include <algorithm>
#include <array>

#include "service/base/ascii.h"
#include "service/process/launch_messages.h"
#include "service/process/launch_policy.h"

namespace helper {

namespace {

// What follows the two separators of a UNC path ("server\share\..."): another machine's file,
// unless the share is the one of named pipes or mailslots, which reach a pipe (on this machine
// too, through "\\localhost\pipe\x"), or the server or the share is empty ("\\\\x",
// "\\host\\pipe"), which the system may read as either.
WindowsPathForm unc_form(std::string_view rest) {
  const auto component = [](std::string_view text) {
    return text.substr(
        0, static_cast<std::size_t>(std::find_if(text.begin(), text.end(), is_windows_separator) - text.begin()));
  };
  const std::string_view server = component(rest);
  if (server.size() == rest.size()) return server.empty() ? WindowsPathForm::device : WindowsPathForm::network;
  const std::string_view share = component(rest.substr(server.size() + 1));
  if (server.empty() || share.empty() || iequals(share, "pipe") || iequals(share, "mailslot") ||
      iequals(share, "IPC$")) {
    return WindowsPathForm::device;
  }
  return WindowsPathForm::network;
}

// What follows "\\?\" or "\??\": the system passes it on without reading it as a path.
WindowsPathForm verbatim_form(std::string_view rest) {
  if (starts_with_drive_root(rest)) return WindowsPathForm::file;
  if (rest.size() > 4 && iequals(rest.substr(0, 3), "UNC") && is_windows_separator(rest[3])) {
    return unc_form(rest.substr(4));
  }
  return WindowsPathForm::device;
}

// The names the system reads as a device in the last component of a path, with any extension and
// trailing blanks ("NUL.exe", "com1 .txt"), in any case.
bool names_reserved_device(std::string_view path) {
  const auto last = std::find_if(path.rbegin(), path.rend(), is_windows_separator).base();
  std::string_view name = path.substr(static_cast<std::size_t>(last - path.begin()));
  if (last == path.begin() && name.size() >= 2 && name[1] == ':') name.remove_prefix(2);  // "C:NUL"
  name = name.substr(0, name.find_first_of(".:"));
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::any_of(kNames.begin(), kNames.end(), [name](std::string_view device) { return iequals(name, device); })) {
    return true;
  }
  // COM0-COM9 and LPT0-LPT9, and with a superscript one, two or three (UTF-8 C2 B9, C2 B2, C2 B3).
  if (name.size() < 4 || !(iequals(name.substr(0, 3), "COM") || iequals(name.substr(0, 3), "LPT"))) return false;
  const std::string_view number = name.substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

}  // namespace

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool starts_with_drive_root(std::string_view path) {
  return path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && is_windows_separator(path[2]);
}

std::string plain_windows_path(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kLong = "\\\\?\\";
  if (path.size() >= kUnc.size() && iequals(path.substr(0, kUnc.size()), kUnc)) {
    return "\\\\" + std::string(path.substr(kUnc.size()));
  }
  if (path.substr(0, kLong.size()) == kLong) {
    return std::string(path.substr(kLong.size()));
  }
  return std::string(path);
}

WindowsPathForm windows_path_form(std::string_view path) {
  const auto separator_at = [path](std::size_t i) { return i < path.size() && is_windows_separator(path[i]); };
  // Only "\\?\" and "\??\" spelled exactly so are passed on unread. Any other spelling of them
  // ("//?/", "\\?/"), and "\\.\" in every spelling, is a device path that the system normalises
  // first, where ".." can remove even the drive ("//?/C:/../pipe/x" is the pipe x).
  if (path.starts_with("\\\\?\\") || path.starts_with("\\??\\")) return verbatim_form(path.substr(4));
  if (separator_at(0) && separator_at(1)) {
    if (path.size() >= 3 && (path[2] == '.' || path[2] == '?') && (path.size() == 3 || separator_at(3))) {
      return WindowsPathForm::device;
    }
    return unc_form(path.substr(2));
  }
  if (separator_at(0) && path.size() >= 4 && path[1] == '?' && path[2] == '?' && separator_at(3)) {
    return WindowsPathForm::device;  // "/??/": not the object manager's, but no file either
  }
  return names_reserved_device(path) ? WindowsPathForm::device : WindowsPathForm::file;
}

std::optional<PathFormRefusal> refuse_before_opening(std::string_view path, bool policy_set) {
  switch (windows_path_form(path)) {
    case WindowsPathForm::device:
      return PathFormRefusal{std::string(kDevicePathMessage), false};
    case WindowsPathForm::network:
      if (policy_set) return PathFormRefusal{launch_policy_refusal(plain_windows_path(path)), true};
      return std::nullopt;
    case WindowsPathForm::file:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string startable_windows_path(std::string_view final_path) {
  // Process creation takes at most MAX_PATH (260) UTF-16 units, the NUL included, without the
  // prefix; UTF-8 never has fewer bytes than UTF-16 has units.
  constexpr std::size_t kMaxPath = 260;
  std::string plain = plain_windows_path(final_path);
  if (plain.size() == final_path.size()) return plain;
  if (plain.size() >= kMaxPath || windows_path_form(plain) != windows_path_form(final_path)) {
    return std::string(final_path);
  }
  for (std::size_t end = 0; end <= plain.size(); ++end) {
    if ((end == plain.size() || is_windows_separator(plain[end])) && end > 0 &&
        (plain[end - 1] == '.' || plain[end - 1] == ' ')) {
      return std::string(final_path);
    }
  }
  return plain;
}

}  // namespace helper
