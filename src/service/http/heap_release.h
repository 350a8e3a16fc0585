#pragma once
// Gives the heap's free memory back to the system once no connection is open, so that what a
// burst of load left behind (buffers, coroutine frames and the free space between them, spread
// over the worker threads' arenas) does not stay resident while the service idles.
//
// Giving back is not free (the allocator walks its arenas, and pages given back fault in again
// when used), so it happens at most once per interval. When the last connection ends sooner
// after the previous time, a one-shot timer does it once the interval is over, if no connection
// is open by then. Nothing is armed while the service stays idle: after a burst, at most one
// timer fires, then the service sleeps without wake-ups.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

namespace helper {

class HeapRelease {
 public:
  using Clock = std::chrono::steady_clock;

  // `release` does the giving back; it must not throw.
  HeapRelease(Clock::duration interval, std::function<void()> release);
  HeapRelease(const HeapRelease&) = delete;
  HeapRelease& operator=(const HeapRelease&) = delete;

  void opened() noexcept;
  // On a thread that runs `executor`'s context: the timer, when one is needed, runs there. A
  // pending timer keeps a reference to this object, which must outlive the timer's context.
  void closed(const boost::asio::any_io_executor& executor) noexcept;

  std::size_t open_connections() const noexcept { return open_.load(std::memory_order_relaxed); }

 private:
  // Claims the release for `now` when the interval since the last one is over: one caller wins.
  bool claim(Clock::time_point now) noexcept;
  void arm(const boost::asio::any_io_executor& executor) noexcept;

  const Clock::duration interval_;
  const std::function<void()> release_;
  std::atomic<std::size_t> open_{0};
  std::atomic<Clock::rep> last_;      // ticks of the last release
  std::atomic<bool> pending_{false};  // a timer is armed (one in the whole process at most)
};

// The process-wide one over the C library's heap; null where the heap cannot be given back.
HeapRelease* process_heap_release();

// Counts a connection open for the life of this object, on the process-wide HeapRelease.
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
