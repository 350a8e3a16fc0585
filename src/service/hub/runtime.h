#pragma once
// The asynchronous runtime the service runs on: a pool of worker threads (one per logical
// processor) that serves the connections, and the calling thread, which drives the top-level
// task and with it the accept loop.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>
#include <vector>

namespace helper {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the calling thread until it completes; the workers run meanwhile.
  void block_on(std::function<boost::asio::awaitable<void>()> task);

  boost::asio::io_context& main_context() { return main_; }
  boost::asio::io_context& worker_context() { return workers_; }

  // The runtime that is blocking the calling thread's top-level task, or the one created last.
  static Runtime& current();

 private:
  boost::asio::io_context main_{1};
  boost::asio::io_context workers_;
  std::vector<std::jthread> threads_;
};

}  // namespace helper
