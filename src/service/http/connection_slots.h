#pragma once
// The bound on connections open at once. Each connection can be made to hold some memory however
// it behaves (a head being read, a read of pipelined bytes, an HTTP/2 session's state), so their
// number is what bounds the sum. An accept loop takes a slot before it accepts; the slot goes
// with the connection accepted and comes back when that connection ends. While none is free the
// loop does not accept: new connections wait in the listener's backlog, and the open ones are not
// disturbed.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace helper {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  // One connection's place; given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { give_back(); }

    bool held() const { return owner_ != nullptr; }

   private:
    friend class ConnectionSlots;
    explicit Slot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
    void give_back() noexcept {
      if (owner_) std::exchange(owner_, nullptr)->returned();
    }
    std::shared_ptr<ConnectionSlots> owner_;
  };

  static std::shared_ptr<ConnectionSlots> make(std::size_t capacity) {
    return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity));  // NOLINT(cppcoreguidelines-owning-memory)
  }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A slot, when one is free.
  std::optional<Slot> try_take() {
    {
      std::lock_guard lock(mutex_);
      if (used_ == capacity_) return std::nullopt;
      ++used_;
    }
    return Slot(shared_from_this());
  }

  // When no slot is free: keeps `wake` (replacing one kept before) and calls it once, on the
  // thread that gives a slot back, at the next return. True when kept; false when a slot is free
  // by now (take it). `wake` must not block: it only tells the accept loop (by posting to it).
  // Should it throw, the word is lost: the loop also looks again after a while of its own.
  bool wake_when_free(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (used_ < capacity_) return false;
    wake_ = std::move(wake);
    return true;
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

  void returned() noexcept {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      --used_;
      wake.swap(wake_);
    }
    if (!wake) return;
    try {
      wake();
    } catch (...) {
      // (Posting failed: out of memory.) The loop looks again when its own timer ends.
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::function<void()> wake_;
};

}  // namespace helper
