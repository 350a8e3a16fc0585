#pragma once
// Sole owner of an operating-system resource (a handle, a descriptor, a socket, spawn
// attributes): releases it exactly once, can only be moved. What "none" is and how a resource is
// released differ per kind; a small traits type says so:
//
//   struct Traits {
//     using Value = ...;                         // the raw resource, cheap to copy
//     static Value invalid() noexcept;           // the value that holds nothing
//     static bool is_valid(Value v) noexcept;    // optional: defaults to v != invalid()
//     static void release(Value v) noexcept;     // closes a valid value; its errors are ignored
//   };
#include <utility>

namespace helper {

template <class Traits>
class UniqueOwner {
 public:
  using Value = typename Traits::Value;

  UniqueOwner() noexcept = default;
  explicit UniqueOwner(Value value) noexcept : value_(normalise(value)) {}
  UniqueOwner(UniqueOwner&& other) noexcept : value_(other.release()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  ~UniqueOwner() { reset(); }

  Value get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return valid(value_); }

  // Releases what is held so far and holds `value` instead.
  void reset(Value value = Traits::invalid()) noexcept {
    if (valid(value_)) Traits::release(value_);
    value_ = normalise(value);
  }

  // Gives up ownership without releasing: the caller (or another owner) takes over.
  [[nodiscard]] Value release() noexcept { return std::exchange(value_, Traits::invalid()); }

 private:
  static bool valid(Value value) noexcept {
    if constexpr (requires { Traits::is_valid(value); }) {
      return Traits::is_valid(value);
    } else {
      return value != Traits::invalid();
    }
  }
  // Every value that holds nothing is stored as invalid(), so that get() has one "none".
  static Value normalise(Value value) noexcept { return valid(value) ? value : Traits::invalid(); }

  Value value_ = Traits::invalid();
};

}  // namespace helper
