#pragma once
// UTF-8, the service's own encoding, to and from the UTF-16 of Windows' wide interfaces. Kept
// free of <windows.h>, like unique_handle.h. Ill-formed input becomes U+FFFD either way.
#include <string>
#include <string_view>

namespace helper {

std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace helper
