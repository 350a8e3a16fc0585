#pragma once
// The Linux host's policy for the C library's heap: large blocks are mapped on their own and go
// back when freed, and what a burst of load leaves spread over the heap's arenas (buffers,
// coroutine frames, the free space between them) is given back to the system once connections
// have stopped ending for a second, even while the connections that stay open keep a little of
// the heap in use.
//
// Giving back walks every arena and blocks its thread meanwhile, and the pages given back fault
// in again when used: so it is done only once the load has passed, never while connections
// churn, and on a thread that serves no connection (the host's main thread, which only accepts).
// One timer at most is armed, from a connection's end; it looks again while ends keep coming,
// and once the heap has gone back nothing is armed: an idle service sleeps without wake-ups.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "service/http/connection_end.h"

namespace helper {

// When to give back, apart from any clock or timer: the caller says what time it is.
class QuietSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step {
    Release,  // the quiet time has passed since the last end: give back; the timer is done
    Wait,     // ends came meanwhile: wait again, until due()
  };

  explicit QuietSchedule(Clock::duration quiet) : quiet_(quiet) {}

  // A connection ended at `now`. True when no timer was armed: the caller arms the one timer,
  // for due(); it counts as armed from now on.
  bool connection_ended(Clock::time_point now);
  // When the armed timer is to look: the quiet time after the last end.
  Clock::time_point due() const;
  // The armed timer fired at `now`.
  Step timer_fired(Clock::time_point now);
  // The armed timer went without firing (no memory for it, or its context went away).
  void timer_dropped();
  bool timer_armed() const;

 private:
  const Clock::duration quiet_;
  mutable std::mutex mutex_;  // connections end on every worker
  Clock::time_point last_end_{};
  bool armed_ = false;
};

// A QuietSchedule over a timer on `executor`, where `release` runs. Connections may end on any
// thread.
class HeapRelease final : public ConnectionEndListener {
 public:
  using Clock = QuietSchedule::Clock;

  // `release` gives back; it must not throw. A pending wait refers to this object, which must
  // outlive the executor's context.
  HeapRelease(boost::asio::any_io_executor executor, Clock::duration quiet, std::function<void()> release);
  ~HeapRelease() = default;
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;
  HeapRelease(HeapRelease&&) = delete;
  HeapRelease& operator=(HeapRelease&&) = delete;

  void connection_ended() noexcept override;
  bool timer_armed() const { return schedule_.timer_armed(); }

 private:
  class TimerWait;
  void wait(std::shared_ptr<boost::asio::steady_timer> timer) noexcept;

  QuietSchedule schedule_;
  const boost::asio::any_io_executor executor_;
  const std::function<void()> release_;
};

// Fixes glibc's thresholds and installs, for the life of the process, the listener to connection
// ends that gives the heap's free pages back (malloc_trim) after a quiet second, on `executor`:
// that of a context that serves no connection and runs while the service does. Called once, before
// serving. Does nothing where the C library is not glibc.
void install_heap_policy(const boost::asio::any_io_executor& executor);

}  // namespace helper
