#include "service/http/heap_release.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "service/base/no_destructor.h"

namespace helper {

ReleaseSchedule::Step ReleaseSchedule::connection_ended(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (armed_) return Step::Nothing;
  if (!released_once_ || now - last_ >= interval_) {
    released_once_ = true;
    last_ = now;
    return Step::Release;
  }
  armed_ = true;
  return Step::ArmTimer;
}

ReleaseSchedule::Clock::time_point ReleaseSchedule::due() const {
  const std::lock_guard lock(mutex_);
  return last_ + interval_;
}

void ReleaseSchedule::timer_fired(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  armed_ = false;
  last_ = now;
}

void ReleaseSchedule::timer_dropped() {
  const std::lock_guard lock(mutex_);
  armed_ = false;
}

bool ReleaseSchedule::timer_armed() const {
  const std::lock_guard lock(mutex_);
  return armed_;
}

HeapRelease::HeapRelease(Clock::duration interval, std::function<void()> release)
    : schedule_(interval), release_(std::move(release)) {}

void HeapRelease::connection_ended(const boost::asio::any_io_executor& executor) noexcept {
  switch (schedule_.connection_ended(Clock::now())) {
    case ReleaseSchedule::Step::Release:
      release_();
      break;
    case ReleaseSchedule::Step::ArmTimer:
      arm(executor);
      break;
    case ReleaseSchedule::Step::Nothing:
      break;
  }
}

void HeapRelease::arm(const boost::asio::any_io_executor& executor) noexcept {
  // The wait owns its timer, and the schedule hears of the timer's end whether its handler ran
  // or was dropped with its context.
  struct Pending {
    HeapRelease* owner;
    explicit Pending(HeapRelease* release) : owner(release) {}
    Pending(Pending&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (owner) owner->schedule_.timer_dropped();
    }
  };
  Pending pending(this);
  // A connection ended by its context's destruction leaves nothing to wait on there.
  const auto* on_context = executor.target<boost::asio::io_context::executor_type>();
  if (on_context == nullptr || on_context->context().stopped()) return;
  try {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, schedule_.due());
    timer->async_wait([timer, pending = std::move(pending)](const boost::system::error_code& ec) mutable {
      if (ec) return;  // `pending` tells the schedule
      HeapRelease* self = std::exchange(pending.owner, nullptr);
      self->schedule_.timer_fired(Clock::now());
      self->release_();
    });
  } catch (...) {
    // No memory for the timer: the next connection to end tries again.
  }
}

HeapRelease* process_heap_release() {
#if defined(__GLIBC__)
  // Long against a request, short against a person looking at the service's memory after a burst.
  constexpr std::chrono::seconds kReleaseInterval{1};
  static NoDestructor<HeapRelease> release(kReleaseInterval, [] { ::malloc_trim(0); });
  return &release.get();
#else
  return nullptr;
#endif
}

OpenConnection::OpenConnection(boost::asio::any_io_executor executor)
    : release_(process_heap_release()), executor_(std::move(executor)) {}

OpenConnection::~OpenConnection() {
  if (release_) release_->connection_ended(executor_);
}

}  // namespace helper
