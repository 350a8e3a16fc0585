#pragma once
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "service/api/routes.h"

namespace helper {

// Threads for work that blocks (a handler waiting on the hub). They are made on demand, up to a
// bound, and a thread that has found nothing to do for `idle_limit` ends: an idle service keeps
// none of them, and none wakes up while nothing happens.
class BlockingPool {
 public:
  // A piece of work; it must not throw.
  struct Job {
    virtual ~Job() = default;
    virtual void run() noexcept = 0;
    // The queue had no room: the job will not run. Must not block.
    virtual void refuse() noexcept {}
  };

  // At most `max_threads` threads; at most `max_queued` jobs wait for one.
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit, std::size_t max_queued);
  // Runs the jobs still queued, then waits until every thread has ended.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` for a thread of the pool, starting one when none is free and the bound allows.
  // When no thread exists and none can be made, the job runs on the calling thread: late, but
  // never lost. When `max_queued` jobs wait already, the job is refused instead (false).
  bool post(std::unique_ptr<Job> job);

  // Threads alive now (busy or waiting for work).
  std::size_t threads() const;

 private:
  void work() noexcept;

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;
  const std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // work arrived, or the pool is going away
  std::condition_variable ended_;  // a thread ended
  std::deque<std::unique_ptr<Job>> queue_;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  bool closing_ = false;
};

// Runs a handler. Handlers that may block (they wait on the hub) run on a small pool of their
// own, so a stop waiting for a child never holds a thread that serves connections: other streams
// of the same HTTP/2 connection, and other connections, go on meanwhile. When too many wait for
// the pool already, the answer is busy_refusal() and the handler does not run.
boost::asio::awaitable<Response> run_handler(HandlerCall call);
// The same for a handler that may block, owned by a request that its peer may withdraw while the
// handler waits for the pool (HTTP/2: a stream reset, or its connection gone; the connection's
// reader does not wait for its streams). A call whose request has let it go by the time a thread
// takes it does not run: no child is started or stopped for a request its peer withdrew, and
// its parameters are freed with the request, not kept in the queue.
boost::asio::awaitable<Response> run_handler(std::weak_ptr<const HandlerCall> call);

}  // namespace helper
