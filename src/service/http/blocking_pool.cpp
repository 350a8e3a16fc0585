#include "service/http/blocking_pool.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "service/base/no_destructor.h"
#include "service/http/limits.h"

namespace helper {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit, std::size_t max_queued)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit), max_queued_(max_queued) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
  // A job that found no thread at all ran where it was posted; nothing can be left here.
}

std::size_t BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

bool BlockingPool::post(std::unique_ptr<Job> job) {
  {
    std::unique_lock lock(mutex_);
    if (queue_.size() >= max_queued_ + waiting_) {
      lock.unlock();
      job->refuse();
      return false;
    }
    queue_.push_back(std::move(job));
    // Every waiting thread will take one job; start another only when the queue outgrows them.
    if (queue_.size() <= waiting_ || threads_ >= max_threads_) {
      wake_.notify_one();
      return true;
    }
    ++threads_;
    try {
      // The thread is owned by the pool's count, which the destructor waits to reach zero.
      std::thread([this] { work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ != 0) {
        wake_.notify_one();  // a busy thread takes it when done
        return true;
      }
      job = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  job->run();
  return true;
}

void BlockingPool::work() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++waiting_;
      const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || closing_; });
      --waiting_;
      if (!woken) break;  // idle for the whole limit: retire
      continue;
    }
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  --threads_;
  ended_.notify_all();  // under the lock: the pool may be destroyed as soon as it is released
}

namespace {

// Start and stop serialise on the child slot anyway, so a few threads are plenty. They come with
// the first start or stop and leave after a few idle seconds.
constexpr std::size_t kBlockingThreads = 4;
constexpr std::chrono::seconds kIdleLimit{5};

BlockingPool& blocking_pool() {
  static NoDestructor<BlockingPool> pool(kBlockingThreads, kIdleLimit, kMaxWaitingHandlers);
  return pool.get();
}

// Runs the call on the pool and completes `handler` with its answer on the handler's own
// executor (the connection's thread), keeping that executor's context alive until then. The job
// owns its call, or only watches one that its request owns (withdrawable): that one runs only if
// the request still holds it when a thread takes the job.
template <typename Handler>
struct HandlerJob final : BlockingPool::Job {
  HandlerJob(Handler h, std::shared_ptr<const HandlerCall> owned, std::weak_ptr<const HandlerCall> watched)
      : handler(std::move(h)),
        call(std::move(owned)),
        withdrawable(std::move(watched)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void run() noexcept override {
    std::exception_ptr failure;
    Response response = busy_refusal();  // what a request that was withdrawn would have had
    if (!call) call = withdrawable.lock();
    if (call) {
      try {
        response = (*call)();
      } catch (...) {
        failure = std::current_exception();  // rethrown in the connection's coroutine, not here
      }
    }
    // The parameters, and their charge, go with the handler's end, before the answer is on its way.
    call.reset();
    complete(failure, std::move(response),
             [](auto executor, auto f) { boost::asio::dispatch(executor, std::move(f)); });
  }

  // Posted, not run at once: the refusal comes while the connection's coroutine is still
  // starting the wait.
  void refuse() noexcept override {
    call.reset();
    complete(nullptr, busy_refusal(), [](auto executor, auto f) { boost::asio::post(executor, std::move(f)); });
  }

  template <typename Schedule>
  void complete(std::exception_ptr failure, Response response, Schedule schedule) noexcept {
    try {
      schedule(work.get_executor(), [h = std::move(handler), failure, r = std::move(response)]() mutable {
        std::move(h)(failure, std::move(r));
      });
    } catch (...) {
      // Out of memory for the completion: the connection's task stays suspended until the
      // connection ends; nothing may leave this thread.
    }
    work.reset();
  }

  Handler handler;
  std::shared_ptr<const HandlerCall> call;
  std::weak_ptr<const HandlerCall> withdrawable;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

template <typename Token>
auto async_run_blocking(std::shared_ptr<const HandlerCall> owned, std::weak_ptr<const HandlerCall> watched,
                        Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr, Response)>(
      [](auto handler, std::shared_ptr<const HandlerCall> o, std::weak_ptr<const HandlerCall> w) {
        using H = decltype(handler);
        blocking_pool().post(std::make_unique<HandlerJob<H>>(std::move(handler), std::move(o), std::move(w)));
      },
      token, std::move(owned), std::move(watched));
}

}  // namespace

boost::asio::awaitable<Response> run_handler(HandlerCall call) {
  if (!call.may_block()) co_return call();
  co_return co_await async_run_blocking(std::make_shared<const HandlerCall>(std::move(call)), {},
                                        boost::asio::use_awaitable);
}

boost::asio::awaitable<Response> run_handler(std::weak_ptr<const HandlerCall> call) {
  co_return co_await async_run_blocking(nullptr, std::move(call), boost::asio::use_awaitable);
}

}  // namespace helper
