#pragma once
// The asynchronous runtime the service runs on: a pool of worker threads (see io_worker_count)
// that serves the connections, and the calling thread, which drives the top-level task.
//
// Each worker thread runs an I/O context of its own, and a connection lives on one of them for
// its whole life; one of them also reads the children's output. Its handlers then never move
// between threads and never run in parallel, without a strand and without waking a second thread
// for each completion. The calling thread accepts the connections and gives them to the workers
// in turn.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace helper {

// The I/O workers for a machine with `processors` logical processors (0: unknown): one, or two
// where there is a second processor, whatever the machine. One desktop application calls this
// loopback API; more threads would only cost memory and wake-ups, never serve it faster.
std::size_t io_worker_count(unsigned processors);

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the calling thread until it completes; the workers run meanwhile.
  void block_on(std::function<boost::asio::awaitable<void>()> task);

  boost::asio::io_context& main_context() { return main_; }
  // The context of the next worker in turn, for a new connection. Called by the accept loop only.
  boost::asio::io_context& next_worker_context();

  // The context every child's standard error is read on (the hub's output capture): the last
  // worker's. Reads there take turns with that worker's connections; a child that floods its
  // pipe costs the connections a read's worth of line cutting at a time, never a thread.
  boost::asio::io_context& capture_context() { return *workers_.back(); }

  // The runtime that is blocking the calling thread's top-level task, or the one created last.
  static Runtime& current();

 private:
  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;  // one per thread, never resized
  std::size_t next_worker_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace helper
