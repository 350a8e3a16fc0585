#include "service/http/runtime.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace helper {
namespace {
std::atomic<Runtime*> g_current{nullptr};

// A worker runs its context for the life of the process. A handler that lets an exception out
// (out of memory in the middle of an answer, say) has already lost its own connection's work;
// the worker goes on with every other connection instead of ending the process.
void run_worker(boost::asio::io_context& context) noexcept {
  auto guard = boost::asio::make_work_guard(context);
  for (;;) {
    try {
      context.run();
      return;  // stopped: the runtime is going away
    } catch (...) {
      // Resume: run() may be called again after an exception, and the work guard keeps it going.
    }
  }
}

}  // namespace

std::size_t io_worker_count(unsigned processors) { return processors >= 2 ? 2 : 1; }

Runtime::Runtime() {
  g_current.store(this);
  const std::size_t n = io_worker_count(std::thread::hardware_concurrency());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  threads_.reserve(n);
  for (auto& context : workers_) {
    threads_.emplace_back([&context = *context] { run_worker(context); });
  }
}

Runtime::~Runtime() {
  for (auto& context : workers_) {
    context->stop();
  }
  threads_.clear();  // joins
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

boost::asio::io_context& Runtime::next_worker_context() {
  boost::asio::io_context& context = *workers_[next_worker_];
  next_worker_ = (next_worker_ + 1) % workers_.size();
  return context;
}

void Runtime::block_on(std::function<boost::asio::awaitable<void>()> task) {
  g_current.store(this);
  boost::asio::co_spawn(main_, std::move(task), [](const std::exception_ptr&) {
    // The top-level task's outcome is not used: a failure here has nowhere to be reported.
  });
  // As on the workers: a handler's exception ends that handler's work, not the serving.
  for (;;) {
    try {
      main_.run();
      break;
    } catch (...) {
    }
  }
  main_.restart();
}

Runtime& Runtime::current() { return *g_current.load(); }

}  // namespace helper
