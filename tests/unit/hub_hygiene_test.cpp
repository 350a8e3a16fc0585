// Many launches must not wear the service down: after start/stop cycles its open descriptors or
// handles, its threads and its heap are where they were.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

TEST(HubHygiene, StartStopCyclesLeaveResourcesWhereTheyWere) {
  auto log = std::make_shared<LogRing>();
  test::CaptureContext capture;  // one thread reads every child's output, as in the service
  Hub hub(log, output_readers_on(capture.executor()));
  for (std::size_t i = 0; i < kLogCapacity; ++i) {
    log->append("x");  // a full log: the cycles' own entries replace these, no growth
  }
  const auto cycle = [&](int i) {
    // Half the children are killed while they wait, half have written a line first.
    ASSERT_EQ(hub.start_child(test::child_path(), i % 2 == 0 ? "sleep:60000" : "err:x\\n;sleep:60000"), "");
    ASSERT_EQ(hub.stop_child(), "");
  };
  const std::size_t threads_at_start = test::thread_count();
  for (int i = 0; i < 20; ++i) {
    cycle(i);
  }
  // The readers of the warm-up end once their children are gone.
  ASSERT_TRUE(test::wait_until([&] { return test::thread_count() <= threads_at_start; }));
  const std::size_t handles_before = test::open_handle_count();
  const std::size_t threads_before = test::thread_count();
  const std::size_t heap_before = test::heap_in_use();

#ifdef _WIN32
  // Under Wine a cycle costs some 150 ms of process creation and teardown; 200 cycles still make
  // any per-cycle leak stand out far above the slack below.
  constexpr int kCycles = 200;
  // Wine's own bookkeeping may keep a handle or two of the process it created last.
  constexpr std::size_t kHandleSlack = 2;
#else
  constexpr int kCycles = 1000;
  constexpr std::size_t kHandleSlack = 0;
#endif
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kCycles; ++i) {
    cycle(i);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(test::wait_until([&] { return test::thread_count() <= threads_before; }));
  EXPECT_TRUE(test::wait_until([&] { return test::open_handle_count() <= handles_before + kHandleSlack; }));
  const std::size_t handles_after = test::open_handle_count();
  const std::size_t threads_after = test::thread_count();
  const std::size_t heap_after = test::heap_in_use();

  std::cout << "[ figures  ] " << kCycles << " cycles in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms; handles "
            << handles_before << " -> " << handles_after << "; threads " << threads_before << " -> " << threads_after
            << "; heap bytes in use ";
  if (test::kSanitized) {
    std::cout << "not measured under a sanitizer\n";
  } else {
    std::cout << heap_before << " -> " << heap_after << "\n";
  }
  // At most where they were: a reader of an earlier test may still have been ending at the start,
  // while a leak would grow with the number of cycles.
  EXPECT_LE(handles_after, handles_before + kHandleSlack);
  EXPECT_LE(threads_after, threads_before);
  if (!test::kSanitized) {
    // A leak of even 64 bytes per cycle would show; the allocator's own bookkeeping may move a
    // little.
    EXPECT_LT(heap_after, heap_before + 64 * 1024);
  }
  EXPECT_EQ(log->entries().size(), kLogCapacity);
}

}  // namespace
}  // namespace helper
