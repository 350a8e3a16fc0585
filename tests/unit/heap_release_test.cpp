// When the heap is given back: at once when the last connection ends, at most once per interval,
// and otherwise once by a single timer when the interval is over and no connection is open.
#include "service/http/heap_release.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

namespace helper {
namespace {

using namespace std::chrono_literals;

// The release outlives the context, whose pending timer refers to it.
struct Fixture {
  explicit Fixture(HeapRelease::Clock::duration interval) : release(interval, [this] { ++releases; }) {}
  int releases = 0;
  HeapRelease release;
  boost::asio::io_context io;

  void connection() {  // one connection opened and ended
    release.opened();
    release.closed(io.get_executor());
  }
};

TEST(HeapRelease, TheLastConnectionReleasesAtOnceThenNotAgainWithinTheInterval) {
  Fixture f(1h);
  f.release.opened();
  f.release.opened();
  f.release.closed(f.io.get_executor());
  EXPECT_EQ(f.releases, 0) << "a connection is still open";
  f.release.closed(f.io.get_executor());
  EXPECT_EQ(f.releases, 1);
  EXPECT_EQ(f.release.open_connections(), 0U);

  f.connection();
  f.connection();
  EXPECT_EQ(f.releases, 1) << "within the interval nothing runs at once";
  EXPECT_EQ(f.io.run_for(20ms), 0U) << "the timer waits for the interval's end";
  EXPECT_EQ(f.releases, 1);
}

TEST(HeapRelease, TheTimerReleasesOnceTheIntervalIsOverAndCanBeArmedAgain) {
  Fixture f(30ms);
  f.connection();
  ASSERT_EQ(f.releases, 1);
  f.connection();
  f.connection();
  EXPECT_EQ(f.releases, 1);
  EXPECT_EQ(f.io.run(), 1U) << "one timer for both endings";
  EXPECT_EQ(f.releases, 2);

  f.io.restart();  // a context that ran out of work counts as stopped until restarted
  f.connection();  // the timer's release was just now: a new timer
  EXPECT_EQ(f.io.run(), 1U);
  EXPECT_EQ(f.releases, 3);
}

TEST(HeapRelease, ATimerThatFindsAConnectionOpenLeavesTheReleaseToItsEnd) {
  Fixture f(30ms);
  f.connection();
  f.connection();  // arms
  f.release.opened();
  f.io.run();
  EXPECT_EQ(f.releases, 1);
  f.release.closed(f.io.get_executor());  // the interval is over by now
  EXPECT_EQ(f.releases, 2);
}

TEST(HeapRelease, AStoppedContextGetsNoTimerAndTheNextEndingStillArms) {
  Fixture f(30ms);
  f.connection();
  f.io.stop();
  f.connection();
  f.io.restart();
  EXPECT_EQ(f.io.run(), 0U) << "nothing was armed on the stopped context";
  f.io.restart();
  f.connection();
  EXPECT_EQ(f.io.run(), 1U);
  EXPECT_EQ(f.releases, 2);
}

TEST(HeapRelease, ATimerDroppedWithItsContextDoesNotBlockLaterOnes) {
  HeapRelease::Clock::duration interval = 30ms;
  int releases = 0;
  HeapRelease release(interval, [&releases] { ++releases; });
  {
    boost::asio::io_context io;
    release.opened();
    release.closed(io.get_executor());
    release.opened();
    release.closed(io.get_executor());  // armed, never run
  }
  boost::asio::io_context io;
  release.opened();
  release.closed(io.get_executor());
  EXPECT_EQ(io.run(), 1U);
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace helper
