// The pool where blocking handlers wait: threads come on demand, within the bound, and retire
// when idle. Run under ThreadSanitizer with --gtest_filter='*Concurrency*'.
#include "service/http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

struct FunctionJob final : BlockingPool::Job {
  explicit FunctionJob(std::function<void()> f) : body(std::move(f)) {}
  void run() noexcept override { body(); }
  std::function<void()> body;
};

void post(BlockingPool& pool, std::function<void()> body) { pool.post(std::make_unique<FunctionJob>(std::move(body))); }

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
  BlockingPool pool(3, 20ms);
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
    BlockingPool pool(2, 1000ms);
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
    BlockingPool pool(1, 1000ms);
    Gate gate;
    post(pool, [&] {
      post(pool, [&] { inner = true; });
      gate.open();
    });
    gate.pass();
  }
  EXPECT_TRUE(inner);
}

}  // namespace
}  // namespace helper
