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

namespace {

// Long against a request, short against a person looking at the service's memory after a burst.
constexpr std::chrono::seconds kReleaseInterval{1};

}  // namespace

HeapRelease::HeapRelease(Clock::duration interval, std::function<void()> release)
    : interval_(interval),
      release_(std::move(release)),
      // Long enough ago that the first time the last connection ends, the release runs at once.
      last_((Clock::now() - interval - interval).time_since_epoch().count()) {}

void HeapRelease::opened() noexcept { open_.fetch_add(1, std::memory_order_relaxed); }

bool HeapRelease::claim(Clock::time_point now) noexcept {
  Clock::rep last = last_.load(std::memory_order_relaxed);
  if (now - Clock::time_point(Clock::duration(last)) < interval_) return false;
  return last_.compare_exchange_strong(last, now.time_since_epoch().count(), std::memory_order_relaxed);
}

void HeapRelease::closed(const boost::asio::any_io_executor& executor) noexcept {
  if (open_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (claim(Clock::now())) {
    release_();
    return;
  }
  if (!pending_.exchange(true, std::memory_order_acq_rel)) arm(executor);
}

void HeapRelease::arm(const boost::asio::any_io_executor& executor) noexcept {
  // The wait owns its timer, and the pending mark goes when the wait's handler goes, whether it
  // ran or was dropped with its context.
  struct Pending {
    HeapRelease* owner;
    explicit Pending(HeapRelease* release) : owner(release) {}
    Pending(Pending&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    Pending& operator=(Pending&&) = delete;
    ~Pending() {
      if (owner) owner->pending_.store(false, std::memory_order_release);
    }
  };
  Pending pending(this);
  // A connection ended by its context's destruction leaves nothing to wait on there.
  const auto* on_context = executor.target<boost::asio::io_context::executor_type>();
  if (on_context == nullptr || on_context->context().stopped()) return;
  try {
    const auto due = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + interval_;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, due);
    timer->async_wait([timer, pending = std::move(pending)](const boost::system::error_code& ec) mutable {
      HeapRelease* self = pending.owner;
      Pending done = std::move(pending);  // a connection that ends from here on may arm again
      if (!ec && self->open_connections() == 0 && self->claim(Clock::now())) self->release_();
    });
  } catch (...) {
    // No memory for the timer: the release waits for the next time the last connection ends.
  }
}

HeapRelease* process_heap_release() {
#if defined(__GLIBC__)
  static NoDestructor<HeapRelease> release(kReleaseInterval, [] { ::malloc_trim(0); });
  return &release.get();
#else
  return nullptr;
#endif
}

OpenConnection::OpenConnection(boost::asio::any_io_executor executor)
    : release_(process_heap_release()), executor_(std::move(executor)) {
  if (release_) release_->opened();
}

OpenConnection::~OpenConnection() {
  if (release_) release_->closed(executor_);
}

}  // namespace helper
