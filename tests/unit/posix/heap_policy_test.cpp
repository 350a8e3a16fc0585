// When the Linux host gives the heap back after load: once connections have stopped ending for the
// quiet time, whatever stays open, with one timer at most and none left armed afterwards, on the
// thread of the context it was given, never on the threads where connections end.
#include "service/posix/heap_policy.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace helper {
namespace {

using namespace std::chrono_literals;
using Step = QuietSchedule::Step;
using Clock = QuietSchedule::Clock;

TEST(QuietSchedule, GivesBackOnlyAfterAQuietTimeWithOneTimerAtMost) {
  QuietSchedule schedule(1s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(schedule.connection_ended(t0)) << "the first end arms the timer";
  EXPECT_EQ(schedule.due(), t0 + 1s);
  EXPECT_FALSE(schedule.connection_ended(t0 + 600ms)) << "one timer at most";
  EXPECT_FALSE(schedule.connection_ended(t0 + 500ms)) << "an end noted late on another thread";
  EXPECT_EQ(schedule.due(), t0 + 1600ms) << "the quiet time counts from the last end";
  EXPECT_EQ(schedule.timer_fired(t0 + 1s), Step::Wait) << "ends came while the timer waited";
  EXPECT_TRUE(schedule.timer_armed());
  EXPECT_EQ(schedule.timer_fired(t0 + 1600ms), Step::Release);
  EXPECT_FALSE(schedule.timer_armed()) << "nothing is armed once the heap has gone back";
  EXPECT_TRUE(schedule.connection_ended(t0 + 1700ms)) << "the next end arms again";
  EXPECT_EQ(schedule.due(), t0 + 2700ms);
  schedule.timer_dropped();
  EXPECT_FALSE(schedule.timer_armed());
  EXPECT_TRUE(schedule.connection_ended(t0 + 1800ms)) << "a dropped timer blocks none later";
}

struct Releases {
  std::vector<Clock::time_point> at;
  std::vector<std::thread::id> on;
  void operator()() {
    at.push_back(Clock::now());
    on.push_back(std::this_thread::get_id());
  }
};

TEST(HeapRelease, GivesBackOnceOnItsContextsThreadAQuietTimeAfterTheLastEnd) {
  constexpr auto kQuiet = 400ms;
  boost::asio::io_context io;
  Releases releases;
  HeapRelease release(io.get_executor(), kQuiet, [&releases] { releases(); });
  // Connections end on two other threads, the last of them while the first timer waits.
  const auto end_some = [&release] {
    for (int i = 0; i < 50; ++i) release.connection_ended();
  };
  {
    std::jthread a(end_some);
    std::jthread b(end_some);
  }
  EXPECT_TRUE(release.timer_armed());
  io.run_for(kQuiet / 4);  // far from the timer's first look
  const Clock::time_point last_end = Clock::now();
  release.connection_ended();
  // run() returns once no wait is left: none stays armed after the heap has gone back.
  io.run();
  ASSERT_EQ(releases.at.size(), 1U);
  EXPECT_GE(releases.at[0], last_end + kQuiet) << "given back before the ends had stopped for the quiet time";
  EXPECT_EQ(releases.on[0], std::this_thread::get_id()) << "given back on a thread where connections ended";
  EXPECT_FALSE(release.timer_armed());
}

TEST(HeapRelease, AWaitThatCannotBeOrIsDroppedLeavesNothingArmed) {
  Releases releases;
  boost::asio::io_context stopped;
  HeapRelease on_stopped(stopped.get_executor(), 1h, [&releases] { releases(); });
  stopped.stop();
  on_stopped.connection_ended();
  EXPECT_FALSE(on_stopped.timer_armed()) << "a stopped context would hold the wait for good";

  std::optional<boost::asio::io_context> going(std::in_place);
  HeapRelease on_going(going->get_executor(), 1h, [&releases] { releases(); });
  on_going.connection_ended();
  EXPECT_TRUE(on_going.timer_armed());
  going.reset();  // its wait goes unfired
  EXPECT_FALSE(on_going.timer_armed());
  EXPECT_TRUE(releases.at.empty());
}

}  // namespace
}  // namespace helper
