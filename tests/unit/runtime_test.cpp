/*
 * Checks the worker count chosen for a processor count, and that an exception leaving a posted
 * handler ends neither a worker's context nor the main one. Both handler tests post a throwing
 * handler, then require later work on the same context to complete.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <new>

#include "service/http/runtime.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, WorkersAreOneOrTwoWhateverTheMachine) {
  // Zero, which std::thread::hardware_concurrency may return for an unknown count, still gives one
  // worker.
  const struct {
    unsigned processors;
    std::size_t workers;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {8, 2}, {64, 2}, {1024, 2}};
  for (const auto& c : cases) EXPECT_EQ(io_worker_count(c.processors), c.workers) << c.processors;
}

// An exception out of one handler (a connection's) must not end the worker, and with it the
// service: the handlers after it still run.
TEST(Runtime, WorkerGoesOnAfterAHandlerThrows) {
  Runtime runtime;
  boost::asio::io_context& worker = runtime.next_worker_context();
  std::promise<void> later;
  boost::asio::post(worker, [] { throw std::bad_alloc(); });
  boost::asio::post(worker, [&later] { later.set_value(); });
  // The bounded wait turns a dead worker into a failure instead of a hang.
  EXPECT_EQ(later.get_future().wait_for(60s), std::future_status::ready);
}

TEST(Runtime, TopLevelTaskOutlivesAThrowingHandlerOnTheMainContext) {
  Runtime runtime;
  bool finished = false;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    boost::asio::post(runtime.main_context(), [] { throw std::bad_alloc(); });
    // Suspends the task so the context can run the throwing handler before the task finishes.
    boost::asio::steady_timer pause(runtime.main_context(), 10ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    finished = true;
  });
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace helper
