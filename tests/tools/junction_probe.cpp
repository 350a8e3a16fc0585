// Whether the system can make a junction, shown without the service: a junction from a new
// directory to the temporary directory, as "mklink /J" makes one. Windows makes it; Wine 8 refuses
// FSCTL_SET_REPARSE_POINT, so the policy's junction case cannot be shown there. Prints the
// system's error code; exit status 0: made (and removed again), 1: refused.
#include <windows.h>

#include <cstdio>
#include <string>

#include "junction.h"

int main() {
  wchar_t temp[MAX_PATH];
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) return 2;
  const std::wstring target(temp, length - 1);  // without the final separator
  const std::wstring link = target + L"\\junction-probe-" + std::to_wstring(::GetCurrentProcessId());
  const DWORD error = junction::make(link, target);
  ::RemoveDirectoryW(link.c_str());
  std::printf("junction: error %lu\n", static_cast<unsigned long>(error));
  return error == 0 ? 0 : 1;
}
