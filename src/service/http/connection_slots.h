#pragma once
// The bound on connections open at once. Each connection can be made to hold some memory however
// it behaves (a head being read, a read of pipelined bytes, an HTTP/2 session's state), so their
// number is what bounds the sum. The accept loop gives each connection it accepts a slot; the
// slot goes with the connection and comes back when that connection ends.
//
// When none is free and a peer is waiting, an idle connection gives way: one that waits for its
// peer with nothing under way (between HTTP/1 requests, an HTTP/2 session without streams). The
// slots keep their idle connections in the order they became idle, and the loop asks the one idle
// the longest to close, as keep-alive clients expect of a server (they open a new connection when
// their idle one closes). A connection that is working is never asked: while every one is, new
// connections wait and the open ones are not disturbed.

#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace helper {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
  struct Entry;

 public:
  // One connection's place; given back when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::move(other.owner_)), entry_(std::move(other.entry_)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        give_back();
        owner_ = std::move(other.owner_);
        entry_ = std::move(other.entry_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { give_back(); }

    bool held() const { return owner_ != nullptr; }

    // How this connection gives way: `give_way` runs on `executor`, which must be the one the
    // connection's own work runs on, and only while the connection is still idle since it was
    // asked and this slot is held (so it may touch what the connection owns). It returns true
    // when the connection is closing (its slot then comes back), false when it stays. A later
    // call replaces the way.
    void on_give_way(boost::asio::any_io_executor executor, std::function<bool()> give_way) {
      if (owner_) owner_->set_give_way(*entry_, std::move(executor), std::move(give_way));
    }
    // The connection waits for its peer with nothing under way: it may be asked to give way.
    void idle() noexcept {
      if (owner_) owner_->idle(*entry_);
    }
    // Bytes of a request came (or an answer is being sent): no longer idle. Called on the
    // connection's executor, so a request that came after the connection was asked to give way
    // keeps it: the loop then asks another.
    void busy() noexcept {
      if (owner_) owner_->busy(*entry_);
    }

   private:
    friend class ConnectionSlots;
    Slot(std::shared_ptr<ConnectionSlots> owner, std::shared_ptr<Entry> entry)
        : owner_(std::move(owner)), entry_(std::move(entry)) {}
    void give_back() noexcept {
      if (owner_) std::exchange(owner_, nullptr)->returned(std::exchange(entry_, nullptr));
    }
    std::shared_ptr<ConnectionSlots> owner_;
    std::shared_ptr<Entry> entry_;  // shared with a request to give way on its way
  };

  static std::shared_ptr<ConnectionSlots> make(std::size_t capacity) {
    return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(capacity));  // NOLINT(cppcoreguidelines-owning-memory)
  }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A slot, when one is free.
  std::optional<Slot> try_take() {
    auto entry = std::make_shared<Entry>();
    {
      std::lock_guard lock(mutex_);
      if (used_ == capacity_) return std::nullopt;
      ++used_;
      waiting_ = false;
    }
    return Slot(shared_from_this(), std::move(entry));
  }

  // When no slot is free (a peer is waiting for one): keeps `wake` (replacing one kept before)
  // and calls it once, at the next return of a slot, when a connection becomes idle, or when one
  // asked to give way stays; on the thread where that happens. True when kept; false when a slot
  // is free by now (take it). `wake` must not block: it only tells the accept loop (by posting to
  // it). Should it throw, the word is lost: the loop also looks again after a while of its own.
  bool wake_when_free(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    if (used_ < capacity_) return false;
    wake_ = std::move(wake);
    waiting_ = true;
    return true;
  }

  // For the peer waiting (after wake_when_free): asks the connection idle the longest to give
  // way. True when one has been asked and its answer is still to come (its slot comes back, or it
  // stays and the loop is woken); false when no connection is idle (the loop is woken when one
  // becomes idle). Asks one connection at a time.
  bool ask_to_give_way() {
    std::shared_ptr<Entry> entry;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      if (asking_) return true;
      if (idle_first_ == nullptr) return false;
      entry = idle_first_->shared_from_this();
      unlink(*entry);
      entry->state = State::Asked;
      executor = entry->executor;
      asking_ = true;
    }
    try {
      boost::asio::post(executor, [self = shared_from_this(), entry] { self->give_way_now(*entry); });
      return true;
    } catch (...) {
      // (Posting failed: out of memory.) The connection stays idle, first in line.
      std::lock_guard lock(mutex_);
      if (entry->state == State::Asked) {
        asking_ = false;
        entry->state = State::Idle;
        link_first(*entry);
      }
      return false;
    }
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
  }

 private:
  enum class State { Busy, Idle, Asked, GivingWay };
  struct Entry : std::enable_shared_from_this<Entry> {
    State state = State::Busy;
    Entry* previous = nullptr;  // in the idle list, while Idle
    Entry* next = nullptr;
    boost::asio::any_io_executor executor;
    std::function<bool()> give_way;  // empty once the slot has come back
  };

  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}

  void set_give_way(Entry& entry, boost::asio::any_io_executor executor, std::function<bool()> give_way) {
    std::lock_guard lock(mutex_);
    entry.executor = std::move(executor);
    entry.give_way = std::move(give_way);
  }

  void idle(Entry& entry) noexcept {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (entry.state != State::Busy || !entry.executor) return;
      entry.state = State::Idle;
      link_last(entry);
      if (waiting_ && !asking_) wake.swap(wake_);
    }
    call(wake);
  }

  void busy(Entry& entry) noexcept {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      switch (entry.state) {
        case State::Busy:
          return;
        case State::Idle:
          unlink(entry);
          break;
        case State::Asked:
        case State::GivingWay:
          // Asked too late: the loop looks for another.
          asking_ = false;
          wake.swap(wake_);
          break;
      }
      entry.state = State::Busy;
    }
    call(wake);
  }

  // On the connection's executor, after it was asked.
  void give_way_now(Entry& entry) noexcept {
    std::function<bool()> give_way;
    {
      std::lock_guard lock(mutex_);
      if (entry.state != State::Asked) return;  // busy since, or gone: the loop has been woken
      if (!waiting_) {
        // A slot came back meanwhile and the peer has it: this connection stays, first in line.
        asking_ = false;
        entry.state = State::Idle;
        link_first(entry);
        return;
      }
      entry.state = State::GivingWay;
      give_way = entry.give_way;
    }
    bool closing = false;
    try {
      closing = give_way && give_way();
    } catch (...) {
    }
    if (!closing) busy(entry);
  }

  void returned(const std::shared_ptr<Entry>& entry) noexcept {
    std::function<void()> wake;
    std::function<bool()> give_way;  // destroyed outside the lock
    {
      std::lock_guard lock(mutex_);
      --used_;
      wake.swap(wake_);
      if (entry) {
        if (entry->state == State::Idle) unlink(*entry);
        if (entry->state == State::Asked || entry->state == State::GivingWay) asking_ = false;
        entry->state = State::Busy;
        give_way.swap(entry->give_way);
      }
    }
    call(wake);
  }

  static void call(const std::function<void()>& wake) noexcept {
    if (!wake) return;
    try {
      wake();
    } catch (...) {
      // (Posting failed: out of memory.) The loop looks again when its own timer ends.
    }
  }

  // The idle list, longest idle first; under mutex_.
  void link_last(Entry& entry) noexcept {
    entry.previous = idle_last_;
    entry.next = nullptr;
    (idle_last_ != nullptr ? idle_last_->next : idle_first_) = &entry;
    idle_last_ = &entry;
  }
  void link_first(Entry& entry) noexcept {
    entry.previous = nullptr;
    entry.next = idle_first_;
    (idle_first_ != nullptr ? idle_first_->previous : idle_last_) = &entry;
    idle_first_ = &entry;
  }
  void unlink(Entry& entry) noexcept {
    (entry.previous != nullptr ? entry.previous->next : idle_first_) = entry.next;
    (entry.next != nullptr ? entry.next->previous : idle_last_) = entry.previous;
    entry.previous = entry.next = nullptr;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::function<void()> wake_;
  bool waiting_ = false;  // a peer waits for a slot (since wake_when_free, until try_take)
  bool asking_ = false;   // a connection has been asked to give way and has not answered yet
  Entry* idle_first_ = nullptr;
  Entry* idle_last_ = nullptr;
};

}  // namespace helper
