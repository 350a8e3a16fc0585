// Whether the system can make a junction or a directory symbolic link, shown without the service:
// each from a new name to the temporary directory, as "mklink /J" and "mklink /D" make them.
// Windows makes a junction; Wine 8 refuses FSCTL_SET_REPARSE_POINT, and makes no symbolic link
// that leads anywhere, so the policy's link cases cannot be shown there by Windows' own links.
// Prints each error code, and whether the system keeps the redirection trust setting (a process
// then follows only administrators' links), which Wine 8 accepts and reads back unset; exit
// status 0: the junction was made (and removed again), 1: refused.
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
  const DWORD symbolic = junction::make_symbolic(link, target);
  ::RemoveDirectoryW(link.c_str());
  std::printf("directory symbolic link: error %lu\n", static_cast<unsigned long>(symbolic));
  // Whether the system keeps the setting that has a process follow only administrators' links:
  // Wine accepts it and reads back nothing set.
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY trust{};
  trust.EnforceRedirectionTrust = 1;
  const BOOL set = ::SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &trust, sizeof trust);
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY seen{};
  const BOOL read =
      ::GetProcessMitigationPolicy(::GetCurrentProcess(), ProcessRedirectionTrustPolicy, &seen, sizeof seen);
  std::printf("redirection trust: set %d, read back %d, enforced %lu\n", set, read,
              static_cast<unsigned long>(seen.EnforceRedirectionTrust));
  return error == 0 ? 0 : 1;
}
