#pragma once
// Sole owner of a Windows kernel handle. Kept free of <windows.h> so that the headers that hold
// handles stay light; HANDLE is a void*.
#include <cstdint>

#include "service/base/unique_owner.h"

namespace helper {

// CloseHandle, defined beside the Windows error texts.
void close_native_handle(void* handle) noexcept;

struct HandleTraits {
  using Value = void*;
  static void* invalid() noexcept { return nullptr; }
  // Some APIs report failure with null, others with INVALID_HANDLE_VALUE (all bits set).
  static bool is_valid(void* handle) noexcept {
    return handle != nullptr && reinterpret_cast<std::uintptr_t>(handle) != ~std::uintptr_t{0};
  }
  static void release(void* handle) noexcept { close_native_handle(handle); }
};

using UniqueHandle = UniqueOwner<HandleTraits>;

}  // namespace helper
