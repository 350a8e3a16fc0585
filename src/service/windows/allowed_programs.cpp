#include "service/windows/allowed_programs.h"

#include <windows.h>

#include <string_view>

#include "service/base/utf16_win32.h"
#include "service/windows/service.h"

namespace helper {

namespace {

// An entry that is not an absolute path, so that it allows no program.
constexpr std::string_view kUnreadablePolicy = "(AllowedPrograms could not be read)";

}  // namespace

std::optional<std::vector<std::string>> read_allowed_programs() {
  const std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName + L"\\Parameters";
  std::wstring buffer(256, L'\0');
  LSTATUS status = ERROR_MORE_DATA;
  DWORD bytes = 0;
  // The value may grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && status == ERROR_MORE_DATA; ++round) {
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    status = ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"AllowedPrograms", RRF_RT_REG_MULTI_SZ, nullptr,
                            buffer.data(), &bytes);
    if (status == ERROR_MORE_DATA) buffer.resize(bytes / sizeof(wchar_t) + 1);
  }
  if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;  // no key, or no value: no policy
  if (status != ERROR_SUCCESS) return std::vector<std::string>{std::string(kUnreadablePolicy)};
  buffer.resize(bytes / sizeof(wchar_t));
  // Entries end in NUL each, the list in one more; an empty entry ends it as the system reads it.
  // A value with no entry at all is still a policy, one that allows nothing.
  std::vector<std::string> entries;
  std::wstring_view rest = buffer;
  while (!rest.empty() && rest.front() != L'\0') {
    const auto end = rest.find(L'\0');
    entries.push_back(to_utf8(rest.substr(0, end)));
    rest.remove_prefix(end == std::wstring_view::npos ? rest.size() : end + 1);
  }
  return entries;
}

}  // namespace helper
