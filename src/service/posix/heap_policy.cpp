#include "service/posix/heap_policy.h"

#include <boost/asio/io_context.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "service/base/no_destructor.h"

namespace helper {

bool QuietSchedule::connection_ended(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (now > last_end_) last_end_ = now;
  if (armed_) return false;
  armed_ = true;
  return true;
}

QuietSchedule::Clock::time_point QuietSchedule::due() const {
  const std::lock_guard lock(mutex_);
  return last_end_ + quiet_;
}

QuietSchedule::Step QuietSchedule::timer_fired(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (now < last_end_ + quiet_) return Step::Wait;
  armed_ = false;
  return Step::Release;
}

void QuietSchedule::timer_dropped() {
  const std::lock_guard lock(mutex_);
  armed_ = false;
}

bool QuietSchedule::timer_armed() const {
  const std::lock_guard lock(mutex_);
  return armed_;
}

// One wait of the timer, which it owns. However the wait ends the schedule hears of it: the timer
// fired, or the wait was dropped unfinished (its handler destroyed unrun, with its context, or
// never handed to the timer).
class HeapRelease::TimerWait {
 public:
  TimerWait(HeapRelease* owner, std::shared_ptr<boost::asio::steady_timer> timer)
      : owner_(owner), timer_(std::move(timer)) {}
  TimerWait(TimerWait&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), timer_(std::move(other.timer_)) {}
  TimerWait(const TimerWait&) = delete;
  TimerWait& operator=(const TimerWait&) = delete;
  TimerWait& operator=(TimerWait&&) = delete;
  ~TimerWait() {
    if (owner_ != nullptr) owner_->schedule_.timer_dropped();
  }

  void operator()(const boost::system::error_code& ec) {
    if (ec) return;  // the destructor tells the schedule
    HeapRelease* owner = std::exchange(owner_, nullptr);
    if (owner->schedule_.timer_fired(Clock::now()) == QuietSchedule::Step::Release) {
      owner->release_();
    } else {
      owner->wait(std::move(timer_));
    }
  }

 private:
  HeapRelease* owner_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

HeapRelease::HeapRelease(boost::asio::any_io_executor executor, Clock::duration quiet, std::function<void()> release)
    : schedule_(quiet), executor_(std::move(executor)), release_(std::move(release)) {}

void HeapRelease::connection_ended() noexcept {
  if (!schedule_.connection_ended(Clock::now())) return;  // the armed timer covers this end
  std::shared_ptr<boost::asio::steady_timer> timer;
  try {
    timer = std::make_shared<boost::asio::steady_timer>(executor_);
  } catch (...) {
    // No memory for the timer: the next connection to end tries again.
    schedule_.timer_dropped();
    return;
  }
  wait(std::move(timer));
}

void HeapRelease::wait(std::shared_ptr<boost::asio::steady_timer> timer) noexcept {
  boost::asio::steady_timer& waiting = *timer;
  // Made first, so that whatever fails below the schedule hears the wait is gone. It owns the
  // timer.
  TimerWait handler(this, std::move(timer));
  // A stopped context would hold the wait, and with it the schedule, for as long as it stays so.
  const auto* on_context = executor_.target<boost::asio::io_context::executor_type>();
  if (on_context == nullptr || on_context->context().stopped()) return;
  try {
    waiting.expires_at(schedule_.due());
    waiting.async_wait(std::move(handler));
  } catch (...) {
    // No memory for the wait: the next connection to end tries again.
  }
}

void install_heap_policy(const boost::asio::any_io_executor& executor) {
#if defined(__GLIBC__)
  // By default glibc raises the size from which it maps a block on its own to the largest block
  // freed so far, after which large blocks (joined logs, request bodies, the buffers of big reads)
  // come from the heap, whose free space goes back to the system only from its top: after a
  // burst the service would stay large for as long as a single connection is open. glibc's own
  // starting points, kept fixed, turn that off.
  constexpr int kMapFromBytes = 128 * 1024;
  constexpr int kTrimFromBytes = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMapFromBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimFromBytes);
  // Long against a request, short against a person looking at the service's memory after a burst.
  constexpr std::chrono::seconds kQuiet{1};
  static NoDestructor<HeapRelease> release(executor, kQuiet, [] { ::malloc_trim(0); });
  listen_to_connection_ends(&release.get());
#else
  (void)executor;
#endif
}

}  // namespace helper
