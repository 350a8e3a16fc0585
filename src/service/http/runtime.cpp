#include "service/http/runtime.h"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

namespace helper {
namespace {
std::atomic<Runtime*> g_current{nullptr};

int processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}
}  // namespace

Runtime::Runtime() {
  g_current.store(this);
  const int n = processor_count();
  workers_.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    workers_.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  threads_.reserve(static_cast<std::size_t>(n));
  for (auto& context : workers_) {
    threads_.emplace_back([&context = *context] {
      auto guard = boost::asio::make_work_guard(context);
      context.run();
    });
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
  boost::asio::co_spawn(main_, std::move(task), [](std::exception_ptr) {
    // The top-level task's outcome is not used: a failure here has nowhere to be reported.
  });
  main_.run();
  main_.restart();
}

Runtime& Runtime::current() { return *g_current.load(); }

}  // namespace helper
