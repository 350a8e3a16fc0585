#include "service/http/blocking_pool.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <system_error>
#include <thread>

#include "service/base/no_destructor.h"

namespace helper {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_limit_(idle_limit) {}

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

void BlockingPool::post(std::unique_ptr<Job> job) {
  {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    // Every waiting thread will take one job; start another only when the queue outgrows them.
    if (queue_.size() <= waiting_ || threads_ >= max_threads_) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    try {
      // The thread is owned by the pool's count, which the destructor waits to reach zero.
      std::thread([this] { work(); }).detach();
      return;
    } catch (const std::system_error&) {
      --threads_;
      if (threads_ != 0) {
        wake_.notify_one();  // a busy thread takes it when done
        return;
      }
      job = std::move(queue_.back());
      queue_.pop_back();
    }
  }
  job->run();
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
  static NoDestructor<BlockingPool> pool(kBlockingThreads, kIdleLimit);
  return pool.get();
}

// Runs the call on the pool and completes `handler` with its answer on the handler's own
// executor (the connection's thread), keeping that executor's context alive until then.
template <typename Handler>
struct HandlerJob final : BlockingPool::Job {
  HandlerJob(Handler h, HandlerCall c)
      : handler(std::move(h)),
        call(std::move(c)),
        work(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}

  void run() noexcept override {
    std::exception_ptr failure;
    Response response;
    try {
      response = call();
    } catch (...) {
      failure = std::current_exception();  // rethrown in the connection's coroutine, not here
    }
    auto executor = work.get_executor();
    try {
      boost::asio::dispatch(executor, [h = std::move(handler), failure, r = std::move(response)]() mutable {
        std::move(h)(failure, std::move(r));
      });
    } catch (...) {
      // Out of memory for the completion: the connection's task stays suspended until the
      // connection ends; nothing may leave this thread.
    }
    work.reset();
  }

  Handler handler;
  HandlerCall call;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
};

template <typename Token>
auto async_run_blocking(HandlerCall call, Token&& token) {
  return boost::asio::async_initiate<Token, void(std::exception_ptr, Response)>(
      [](auto handler, HandlerCall c) {
        using H = decltype(handler);
        blocking_pool().post(std::make_unique<HandlerJob<H>>(std::move(handler), std::move(c)));
      },
      token, std::move(call));
}

}  // namespace

boost::asio::awaitable<Response> run_handler(HandlerCall call) {
  if (!call.may_block()) co_return call();
  co_return co_await async_run_blocking(std::move(call), boost::asio::use_awaitable);
}

}  // namespace helper
