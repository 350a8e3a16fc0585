#pragma once
// Gives the heap's free memory back to the system after load, so that what a burst left behind
// (buffers, coroutine frames and the free space between them, spread over the worker threads'
// arenas) does not stay resident while the service idles, even while the connections that stay
// open keep a little of the heap in use. A fixed mmap threshold (set at start-up) already hands
// large blocks back when they are freed; the small ones need this.
//
// Giving back is not free (the allocator walks its arenas, and pages given back fault in again
// when used), so it happens at most once per interval: when a connection ends and the interval
// since the last time is over, at once; otherwise a single one-shot timer does it when the
// interval is over. Nothing is armed while no connection ends: after a burst, at most one timer
// fires, then an idle service sleeps without wake-ups.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <mutex>

namespace helper {

// When to give back, apart from any clock or timer: the caller says what time it is.
class ReleaseSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step {
    Release,   // give back now
    ArmTimer,  // arm the one timer, due at due()
    Nothing,   // a timer is armed already
  };

  explicit ReleaseSchedule(Clock::duration interval) : interval_(interval) {}

  Step connection_ended(Clock::time_point now);
  Clock::time_point due() const;
  // The armed timer fired at `now`: give back now. Or it was dropped unfired (its context went).
  void timer_fired(Clock::time_point now);
  void timer_dropped();
  bool timer_armed() const;

 private:
  const Clock::duration interval_;
  mutable std::mutex mutex_;
  bool released_once_ = false;
  Clock::time_point last_{};
  bool armed_ = false;
};

class HeapRelease {
 public:
  using Clock = ReleaseSchedule::Clock;

  // `release` does the giving back; it must not throw.
  HeapRelease(Clock::duration interval, std::function<void()> release);
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;

  // On a thread that runs `executor`'s context: the timer, when one is needed, runs there. A
  // pending timer keeps a reference to this object, which must outlive the timer's context.
  void connection_ended(const boost::asio::any_io_executor& executor) noexcept;
  bool timer_armed() const { return schedule_.timer_armed(); }

 private:
  void arm(const boost::asio::any_io_executor& executor) noexcept;

  ReleaseSchedule schedule_;
  const std::function<void()> release_;
};

// The process-wide one over the C library's heap; null where the heap cannot be given back.
HeapRelease* process_heap_release();

// Tells the process-wide HeapRelease when a connection ends: at the end of this object's life.
class OpenConnection {
 public:
  explicit OpenConnection(boost::asio::any_io_executor executor);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  HeapRelease* release_;
  boost::asio::any_io_executor executor_;
};

}  // namespace helper
