#pragma once
// Making a junction (a mount-point reparse point) from a new empty directory to another one, as
// "mklink /J" does, or a directory symbolic link; shared by the unit tests that start programs
// through links and by junction_probe, which shows outside the service whether the system can
// make either at all.
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace junction {

// 0, or the system's error code.
inline DWORD make(const std::wstring& link, const std::wstring& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return ::GetLastError();
  const HANDLE directory = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (directory == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The mount point's data: the target's NT name, then its printed name, each NUL-terminated.
  const std::wstring substitute = L"\\??\\" + target;
  std::wstring names = substitute + L'\0' + target + L'\0';
  const auto name_bytes = static_cast<WORD>(names.size() * sizeof(wchar_t));
  constexpr std::size_t kHeader = 8;   // tag, data length, reserved
  constexpr std::size_t kOffsets = 8;  // substitute offset and length, print offset and length
  std::vector<unsigned char> buffer(kHeader + kOffsets + name_bytes);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD data_length = static_cast<WORD>(kOffsets + name_bytes);
  const WORD fields[4] = {0, static_cast<WORD>(substitute.size() * sizeof(wchar_t)),
                          static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)),
                          static_cast<WORD>(target.size() * sizeof(wchar_t))};
  std::memcpy(buffer.data(), &tag, sizeof tag);
  std::memcpy(buffer.data() + 4, &data_length, sizeof data_length);
  std::memcpy(buffer.data() + kHeader, fields, sizeof fields);
  std::memcpy(buffer.data() + kHeader + kOffsets, names.data(), name_bytes);
  DWORD returned = 0;
  const BOOL made = ::DeviceIoControl(directory, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  const DWORD error = made ? 0 : ::GetLastError();
  ::CloseHandle(directory);
  return error;
}

// A directory symbolic link, as "mklink /D" makes one (without the privilege where the system
// allows it: developer mode). 0, or the system's error code; ERROR_NOT_SUPPORTED when the system
// says it made one but the link does not lead to `target`.
inline DWORD make_symbolic(const std::wstring& link, const std::wstring& target) {
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged) &&
      !::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    return ::GetLastError();
  }
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    ::RemoveDirectoryW(link.c_str());
    return ERROR_NOT_SUPPORTED;
  }
  return 0;
}

// A link from the new name `link` to the directory `target`, whichever kind the system makes:
// a junction, else a directory symbolic link. 0, or the junction's error code.
inline DWORD make_any(const std::wstring& link, const std::wstring& target) {
  const DWORD error = make(link, target);
  if (error == 0) return 0;
  ::RemoveDirectoryW(link.c_str());
  return make_symbolic(link, target) == 0 ? 0 : error;
}

}  // namespace junction
