#pragma once
// Storage for a process-wide object that is built on first use and never destroyed.
//
// The hub's state must outlive every thread that can touch it: output reader threads are
// detached, and HTTP workers may still be inside a hub operation while the process ends. A
// function-local static would be destroyed by exit() underneath them; this one never is, and the
// operating system reclaims its memory with the process.
#include <memory>
#include <new>
#include <utility>

namespace helper {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  ~NoDestructor() = default;  // deliberately leaves the object alone

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace helper
