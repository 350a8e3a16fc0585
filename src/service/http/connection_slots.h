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
// their idle one closes).
//
// When none is idle, progress decides: each connection tells its slot what it has under way and
// the bytes its peer moves (PeerPace), and the one whose peer is slow and makes the least progress
// is asked (see SlowestPeer). A connection whose handler runs (the service's own work) is never
// asked: while every connection is handled or fast enough, new connections wait and the open ones
// are not disturbed.

#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "service/http/peer_pace.h"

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
    // What the connection has under way from now on (see PeerPace::begin); idle() and busy()
    // begin Idle and Receiving themselves. On the connection's executor.
    void begin(Activity activity) noexcept {
      if (owner_) owner_->begin(*entry_, activity);
    }
    // Its peer moved `bytes`: sent them to us, or took them in.
    void moved(std::size_t bytes) noexcept {
      if (owner_ && bytes != 0) owner_->moved(*entry_, bytes);
    }
    Activity activity() const noexcept { return owner_ ? owner_->activity(*entry_) : Activity::Idle; }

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

  using Clock = PeerPace::Clock;
  // `now` tells the time the connections' progress is judged by.
  static std::shared_ptr<ConnectionSlots> make(std::size_t capacity, Clock::time_point (*now)() = &Clock::now) {
    return std::shared_ptr<ConnectionSlots>(
        new ConnectionSlots(capacity, now));  // NOLINT(cppcoreguidelines-owning-memory)
  }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A slot, when one is free.
  std::optional<Slot> try_take() {
    auto entry = std::make_shared<Entry>();
    entry->pace.begin(Activity::Receiving, now_());  // what it is accepted for
    {
      std::lock_guard lock(mutex_);
      if (used_ == capacity_) return std::nullopt;
      ++used_;
      waiting_ = false;
      link(all_, *entry);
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
  // way, or when none is idle, the one whose peer makes the least progress (SlowestPeer). True
  // when one has been asked and its answer is still to come (its slot comes back, or it stays and
  // the loop is woken); false when no connection is idle or slow (the loop is woken when one
  // becomes idle; a slow one it finds by looking again). Asks one connection at a time.
  bool ask_to_give_way() {
    std::shared_ptr<Entry> entry;
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(mutex_);
      if (asking_) return true;
      if (idle_first_ != nullptr) {
        entry = idle_first_->shared_from_this();
        unlink(*entry);
      } else {
        Entry* slowest = find_slowest();
        if (slowest == nullptr) return false;
        entry = slowest->shared_from_this();
      }
      entry->state = State::Asked;
      executor = entry->executor;
      asking_ = true;
    }
    try {
      boost::asio::post(executor, [self = shared_from_this(), entry] { self->give_way_now(*entry); });
      return true;
    } catch (...) {
      // (Posting failed: out of memory.) The connection stays as it was (an idle one first in line).
      std::lock_guard lock(mutex_);
      if (entry->state == State::Asked) {
        asking_ = false;
        entry->state = State::Busy;
        if (activity(*entry) == Activity::Idle) {
          entry->state = State::Idle;
          link_first(*entry);
        }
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
  struct Links {
    Entry* previous = nullptr;
    Entry* next = nullptr;
  };
  struct List {
    Entry* first = nullptr;
    Entry* last = nullptr;
  };
  struct Entry : std::enable_shared_from_this<Entry> {
    State state = State::Busy;
    Links idle;  // in the idle list, while Idle
    Links all;   // in the list of every slot taken, until it comes back
    boost::asio::any_io_executor executor;
    std::function<bool()> give_way;  // empty once the slot has come back
    // The connection's own: it updates its pace at every read and write without the slots'
    // lock; the loop reads it under both (the slots' lock first).
    mutable std::mutex pace_mutex;
    PeerPace pace;
  };

  ConnectionSlots(std::size_t capacity, Clock::time_point (*now)()) : capacity_(capacity), now_(now) {}

  void begin(Entry& entry, Activity activity) noexcept {
    const Clock::time_point now = now_();
    std::lock_guard lock(entry.pace_mutex);
    entry.pace.begin(activity, now);
  }
  void moved(Entry& entry, std::size_t bytes) noexcept {
    const Clock::time_point now = now_();
    std::lock_guard lock(entry.pace_mutex);
    entry.pace.moved(bytes, now);
  }
  static Activity activity(const Entry& entry) noexcept {
    std::lock_guard lock(entry.pace_mutex);
    return entry.pace.activity();
  }

  // Of the connections neither idle nor asked, the one whose peer makes the least progress, if
  // one is slow; under mutex_.
  Entry* find_slowest() {
    SlowestPeer slowest(now_());
    Entry* found = nullptr;
    for (Entry* e = all_.first; e != nullptr; e = e->all.next) {
      if (e->state != State::Busy) continue;
      std::lock_guard lock(e->pace_mutex);
      if (slowest.offer(e->pace)) found = e;
    }
    return found;
  }

  void set_give_way(Entry& entry, boost::asio::any_io_executor executor, std::function<bool()> give_way) {
    std::lock_guard lock(mutex_);
    entry.executor = std::move(executor);
    entry.give_way = std::move(give_way);
  }

  void idle(Entry& entry) noexcept {
    begin(entry, Activity::Idle);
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
    {
      const Clock::time_point now = now_();
      std::lock_guard lock(entry.pace_mutex);
      if (entry.pace.activity() == Activity::Idle) entry.pace.begin(Activity::Receiving, now);
    }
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
        // A slot came back meanwhile and the peer has it: this connection stays (an idle one
        // first in line).
        asking_ = false;
        entry.state = State::Busy;
        if (activity(entry) == Activity::Idle) {
          entry.state = State::Idle;
          link_first(entry);
        }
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
        unlink(all_, *entry);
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
    entry.idle.previous = idle_last_;
    entry.idle.next = nullptr;
    (idle_last_ != nullptr ? idle_last_->idle.next : idle_first_) = &entry;
    idle_last_ = &entry;
  }
  void link_first(Entry& entry) noexcept {
    entry.idle.previous = nullptr;
    entry.idle.next = idle_first_;
    (idle_first_ != nullptr ? idle_first_->idle.previous : idle_last_) = &entry;
    idle_first_ = &entry;
  }
  void unlink(Entry& entry) noexcept {
    (entry.idle.previous != nullptr ? entry.idle.previous->idle.next : idle_first_) = entry.idle.next;
    (entry.idle.next != nullptr ? entry.idle.next->idle.previous : idle_last_) = entry.idle.previous;
    entry.idle.previous = entry.idle.next = nullptr;
  }
  // The list of every slot taken, in the order taken; under mutex_.
  static void link(List& list, Entry& entry) noexcept {
    entry.all.previous = list.last;
    entry.all.next = nullptr;
    (list.last != nullptr ? list.last->all.next : list.first) = &entry;
    list.last = &entry;
  }
  static void unlink(List& list, Entry& entry) noexcept {
    (entry.all.previous != nullptr ? entry.all.previous->all.next : list.first) = entry.all.next;
    (entry.all.next != nullptr ? entry.all.next->all.previous : list.last) = entry.all.previous;
    entry.all.previous = entry.all.next = nullptr;
  }

  const std::size_t capacity_;
  Clock::time_point (*const now_)();
  mutable std::mutex mutex_;
  std::size_t used_ = 0;
  std::function<void()> wake_;
  bool waiting_ = false;  // a peer waits for a slot (since wake_when_free, until try_take)
  bool asking_ = false;   // a connection has been asked to give way and has not answered yet
  Entry* idle_first_ = nullptr;
  Entry* idle_last_ = nullptr;
  List all_;
};

}  // namespace helper
