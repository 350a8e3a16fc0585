#pragma once
// Sole owner of a Windows kernel handle: closes it exactly once, can only be moved.
// Kept free of <windows.h> so that the hub's headers stay light; HANDLE is a void*.
#include <cstdint>
#include <utility>

namespace helper {

// CloseHandle, defined beside the Windows process backend.
void close_native_handle(void* handle) noexcept;

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(normalise(handle)) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.handle_, nullptr));
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Closes the handle held so far and holds `handle` (INVALID_HANDLE_VALUE counts as none).
  void reset(void* handle = nullptr) {
    if (handle_ != nullptr) {
      close_native_handle(handle_);
    }
    handle_ = normalise(handle);
  }

 private:
  // Some APIs report failure with null, others with INVALID_HANDLE_VALUE (all bits set).
  static void* normalise(void* handle) {
    return reinterpret_cast<std::uintptr_t>(handle) == ~std::uintptr_t{0} ? nullptr : handle;
  }
  void* handle_ = nullptr;
};

}  // namespace helper
