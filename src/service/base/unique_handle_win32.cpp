/*
 * Releases UniqueHandle's handles through CloseHandle, whose result is dropped.
 */
#include <windows.h>

#include "service/base/unique_handle.h"

namespace helper {

void close_native_handle(void* handle) noexcept { ::CloseHandle(handle); }

}  // namespace helper
