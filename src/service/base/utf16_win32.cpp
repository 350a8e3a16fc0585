/*
 * Converts in two passes: the first call measures, the second fills a string of exactly that size.
 */
#include "service/base/utf16_win32.h"

#include <windows.h>

namespace helper {

std::wstring to_utf16(std::string_view text) {
  // A zero length makes the Windows call fail, so empty text returns early.
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // A surrogate pair, two units, measures as four bytes.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace helper
