// The pool where blocking handlers wait: threads come on demand, within the bound, and retire
// when idle. Run under ThreadSanitizer with --gtest_filter='*Concurrency*'.
#include "service/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "service/hub/hub.h"
#include "service/hub/log_ring.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

struct FunctionJob final : BlockingPool::Job {
  explicit FunctionJob(std::function<void()> f, std::function<void()> r = {})
      : body(std::move(f)), refused(std::move(r)) {}
  void run() noexcept override { body(); }
  void refuse() noexcept override {
    if (refused) refused();
  }
  std::function<void()> body;
  std::function<void()> refused;
};

bool post(BlockingPool& pool, std::function<void()> body, std::function<void()> refused = {}) {
  return pool.post(std::make_unique<FunctionJob>(std::move(body), std::move(refused)));
}

// A gate the jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(BlockingPoolConcurrency, ThreadsRetireWhenIdleAndComeBackOnDemand) {
  BlockingPool pool(3, 20ms, 16);
  EXPECT_EQ(pool.threads(), 0u);  // none before the first job
  for (int round = 0; round < 2; ++round) {
    Gate gate;
    std::atomic<int> inside{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      post(pool, [&] {
        ++inside;
        gate.pass();
        ++done;
      });
    }
    // Three jobs blocked at once need three threads.
    ASSERT_TRUE(test::wait_until([&] { return inside == 3; })) << "round " << round;
    EXPECT_EQ(pool.threads(), 3u);
    gate.open();
    ASSERT_TRUE(test::wait_until([&] { return done == 3; }));
    // Idle past the limit: every thread ends, and the next round starts them again.
    ASSERT_TRUE(test::wait_until([&] { return pool.threads() == 0; })) << "round " << round;
  }
}

TEST(BlockingPoolConcurrency, KeepsToItsBoundAndRunsEveryJob) {
  constexpr int kJobs = 40;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    BlockingPool pool(2, 1000ms, kJobs);
    for (int i = 0; i < kJobs; ++i) {
      post(pool, [&] {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
      });
    }
    EXPECT_LE(pool.threads(), 2u);
  }  // the destructor runs what is queued and waits for the threads
  EXPECT_EQ(done, kJobs);
  EXPECT_LE(most, 2);
  EXPECT_GE(most, 1);
}

TEST(BlockingPoolConcurrency, AJobPostedFromAJobRuns) {
  std::atomic<bool> inner{false};
  {
    BlockingPool pool(1, 1000ms, 16);
    Gate gate;
    post(pool, [&] {
      post(pool, [&] { inner = true; });
      gate.open();
    });
    gate.pass();
  }
  EXPECT_TRUE(inner);
}

// The queue of jobs waiting for a thread is bounded: past it a job is refused at once (it never
// runs), and jobs are taken again once the queue has room.
TEST(BlockingPoolConcurrency, AJobPastTheQueuesBoundIsRefused) {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  {
    BlockingPool pool(1, 1000ms, 2);
    Gate gate;
    Gate started;
    EXPECT_TRUE(post(pool, [&] {
      started.open();
      gate.pass();
      ++ran;
    }));
    started.pass();  // the one thread is busy: what follows waits in the queue
    EXPECT_TRUE(post(pool, [&] { ++ran; }));
    EXPECT_TRUE(post(pool, [&] { ++ran; }));
    EXPECT_FALSE(post(
        pool, [&] { ++ran; }, [&] { ++refused; }));
    EXPECT_EQ(refused, 1);
    gate.open();
  }
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(refused, 1);
}

boost::asio::awaitable<void> answer(std::weak_ptr<const HandlerCall> call, Response& out) {
  out = co_await run_handler(std::move(call));
}

// A handler that waits for the pool on behalf of a request its peer may withdraw runs only if the
// request still holds its call when a thread takes it: no child is started for a request that
// is gone.
TEST(BlockingPoolConcurrency, AHandlerWhoseRequestIsGoneDoesNotRun) {
  std::atomic<int> launches{0};
  Hub hub(
      std::make_shared<LogRing>(), [](PipeReader&&, std::shared_ptr<LogRing>) { return false; },
      [&launches](const std::string&, const std::string&) -> std::variant<LaunchedChild, std::string> {
        ++launches;
        return std::string("launch refused");
      });
  boost::asio::io_context io;
  auto gone = std::make_shared<const HandlerCall>(hub, Route::Start, StartParams{"program", ""});
  const auto held = std::make_shared<const HandlerCall>(hub, Route::Start, StartParams{"program", ""});
  Response for_gone;
  Response for_held;
  boost::asio::co_spawn(io, answer(gone, for_gone), boost::asio::detached);
  gone.reset();  // before the handler can have run: the coroutine has not started yet
  boost::asio::co_spawn(io, answer(held, for_held), boost::asio::detached);
  io.run();
  EXPECT_EQ(launches, 1);
  EXPECT_EQ(for_gone.status, 503u);
  EXPECT_EQ(for_held.status, 200u);
  EXPECT_EQ(for_held.body, "launch refused");
}

}  // namespace
}  // namespace helper
