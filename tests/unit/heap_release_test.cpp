// When the heap is given back after load: when a connection ends, at most once per interval, and
// otherwise once by a single timer when the interval is over, whatever stays open.
#include "service/http/heap_release.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

namespace helper {
namespace {

using namespace std::chrono_literals;
using Step = ReleaseSchedule::Step;
using Clock = ReleaseSchedule::Clock;

TEST(ReleaseSchedule, EndsReleaseAtMostOncePerIntervalAndOneTimerCoversTheRest) {
  ReleaseSchedule schedule(1s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(schedule.connection_ended(t0), Step::Release) << "the first end gives back at once";
  EXPECT_EQ(schedule.connection_ended(t0 + 100ms), Step::ArmTimer);
  EXPECT_EQ(schedule.due(), t0 + 1s);
  EXPECT_EQ(schedule.connection_ended(t0 + 200ms), Step::Nothing) << "one timer at most";
  EXPECT_EQ(schedule.connection_ended(t0 + 2s), Step::Nothing) << "the armed timer does it";
  schedule.timer_fired(t0 + 1s);
  EXPECT_FALSE(schedule.timer_armed());
  EXPECT_EQ(schedule.connection_ended(t0 + 1500ms), Step::ArmTimer) << "within the interval of the timer's release";
  EXPECT_EQ(schedule.due(), t0 + 2s);
  schedule.timer_dropped();  // its context went away
  EXPECT_EQ(schedule.connection_ended(t0 + 2100ms), Step::Release) << "the interval is over";
  EXPECT_EQ(schedule.connection_ended(t0 + 2200ms), Step::ArmTimer) << "a dropped timer blocks none later";
}

// The release outlives the contexts, whose pending timers refer to it.
struct Fixture {
  Fixture() : release(1h, [this] { ++releases; }) {}
  int releases = 0;
  HeapRelease release;
};

TEST(HeapRelease, ATimerDroppedWithItsContextDoesNotBlockLaterOnes) {
  Fixture f;
  {
    boost::asio::io_context io;
    f.release.connection_ended(io.get_executor());
    EXPECT_EQ(f.releases, 1);
    f.release.connection_ended(io.get_executor());
    EXPECT_TRUE(f.release.timer_armed());
  }
  EXPECT_FALSE(f.release.timer_armed());
  boost::asio::io_context io;
  f.release.connection_ended(io.get_executor());
  EXPECT_TRUE(f.release.timer_armed());
  EXPECT_EQ(f.releases, 1);
}

TEST(HeapRelease, AStoppedContextGetsNoTimer) {
  Fixture f;
  boost::asio::io_context io;
  f.release.connection_ended(io.get_executor());
  io.stop();
  f.release.connection_ended(io.get_executor());
  EXPECT_FALSE(f.release.timer_armed());
}

TEST(HeapRelease, TheTimerGivesBackWhenItFires) {
  int releases = 0;
  HeapRelease release(1ms, [&releases] { ++releases; });
  boost::asio::io_context io;
  release.connection_ended(io.get_executor());
  release.connection_ended(io.get_executor());  // within the interval: the timer
  ASSERT_TRUE(release.timer_armed());
  // The timer's due time is 1 ms after the first release; run until it has fired.
  io.run_for(60s);
  EXPECT_FALSE(release.timer_armed());
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace helper
