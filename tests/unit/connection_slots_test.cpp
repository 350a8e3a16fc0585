// Connections giving way at the cap: which one is asked (idle, else the slowest), and when the
// accept loop is told to look again. Connections are stood in by records of what they were asked;
// their executor is an I/O context the test runs by hand, and the slots' clock is the test's, so
// the order and the times of events are the test's own.

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "service/http/connection_slots.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionSlots::Clock;
Clock::time_point fake_now;
Clock::time_point now() { return fake_now; }

struct FakeConnection {
  ConnectionSlots::Slot slot;
  int asked = 0;       // times its way to give way ran
  bool stays = false;  // what it answers then: true, it has found work after all
};

class IdleConnections : public ::testing::Test {
 protected:
  // Three connections, all open: the slots are full.
  IdleConnections() {
    fake_now = Clock::time_point{} + 1h;
    for (auto& c : connections_) {
      c.slot = std::move(*slots_->try_take());
      c.slot.on_give_way(io_.get_executor(), [&c] {
        ++c.asked;
        return !c.stays;
      });
    }
  }

  // What the accept loop does for a peer that waits: true when it then waits to be woken.
  bool peer_waits() {
    return slots_->wake_when_free([this] { ++woken_; });
  }
  // Runs what was posted to the connections.
  void run_connections() {
    io_.restart();
    io_.poll();
  }

  boost::asio::io_context io_;
  std::shared_ptr<ConnectionSlots> slots_ = ConnectionSlots::make(3, &now);
  std::array<FakeConnection, 3> connections_;
  FakeConnection& a_ = connections_[0];
  FakeConnection& b_ = connections_[1];
  FakeConnection& c_ = connections_[2];
  int woken_ = 0;
};

TEST_F(IdleConnections, TheLongestIdleGivesWayOneAtATime) {
  c_.slot.idle();
  a_.slot.idle();  // b works
  ASSERT_TRUE(peer_waits());
  EXPECT_TRUE(slots_->ask_to_give_way());
  EXPECT_TRUE(slots_->ask_to_give_way()) << "an ask is on its way";
  run_connections();
  EXPECT_EQ(c_.asked, 1) << "idle the longest";
  EXPECT_EQ(a_.asked, 0) << "asked while another ask was on its way";
  EXPECT_EQ(b_.asked, 0);
  EXPECT_EQ(woken_, 0);

  c_.slot = ConnectionSlots::Slot{};  // it closes
  EXPECT_EQ(woken_, 1);
  EXPECT_TRUE(slots_->try_take()) << "the waiting peer has the slot";
}

TEST_F(IdleConnections, AConnectionThatGotARequestStaysAndTheNextIsAsked) {
  a_.slot.idle();
  b_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  a_.slot.busy();  // its request came before the ask reached it
  EXPECT_EQ(woken_, 1) << "the loop looks for another";
  run_connections();
  EXPECT_EQ(a_.asked, 0) << "closed with a request under way";

  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(b_.asked, 1);
  EXPECT_EQ(a_.asked, 0);
}

TEST_F(IdleConnections, AConnectionThatStaysWhenAskedIsNotAskedAgainUntilIdleAgain) {
  a_.stays = true;
  a_.slot.idle();
  b_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 1);
  EXPECT_EQ(woken_, 1) << "the loop looks for another";

  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 1);
  EXPECT_EQ(b_.asked, 1);

  // Idle once more, it is in line again.
  b_.slot = ConnectionSlots::Slot{};  // b closes, and the waiting peer has its slot
  std::optional<ConnectionSlots::Slot> peer = slots_->try_take();
  ASSERT_TRUE(peer);
  a_.stays = false;
  a_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 2);
}

TEST_F(IdleConnections, WhenASlotComesBackMeanwhileTheAskedConnectionStaysFirstInLine) {
  a_.slot.idle();
  b_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  c_.slot = ConnectionSlots::Slot{};  // c ends by itself
  EXPECT_EQ(woken_, 1);
  std::optional<ConnectionSlots::Slot> taken = slots_->try_take();
  ASSERT_TRUE(taken) << "the waiting peer has c's slot";
  run_connections();
  EXPECT_EQ(a_.asked, 0) << "closed with nobody waiting";

  ASSERT_TRUE(peer_waits());  // full again, and the next peer waits
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 1) << "still idle the longest";
  EXPECT_EQ(b_.asked, 0);
}

TEST_F(IdleConnections, AConnectionGoneBeforeTheAskReachesItIsNotTouched) {
  a_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  a_.slot = ConnectionSlots::Slot{};  // it ends by itself
  EXPECT_EQ(woken_, 1);
  run_connections();
  EXPECT_EQ(a_.asked, 0);
  EXPECT_TRUE(slots_->try_take());
}

TEST_F(IdleConnections, WhileEveryConnectionWorksThePeerWaitsUntilOneIsIdle) {
  ASSERT_TRUE(peer_waits());
  EXPECT_FALSE(slots_->ask_to_give_way()) << "none is idle";
  run_connections();
  EXPECT_EQ(a_.asked + b_.asked + c_.asked, 0);
  EXPECT_EQ(woken_, 0);

  b_.slot.idle();
  EXPECT_EQ(woken_, 1) << "the loop is told at once";
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  c_.slot.idle();
  EXPECT_EQ(woken_, 1) << "woken again while an ask is on its way";
  run_connections();
  EXPECT_EQ(b_.asked, 1);
  EXPECT_EQ(c_.asked, 0);
}

TEST_F(IdleConnections, WhenNoneIsIdleTheSlowestGivesWayAndAHandledOneNever) {
  a_.slot.begin(Activity::Handling);  // b and c receive their requests since they came
  fake_now += 400ms;
  b_.slot.moved(100);
  c_.slot.moved(30);
  fake_now += 500ms;
  c_.slot.moved(1 << 20);
  ASSERT_TRUE(peer_waits());
  EXPECT_FALSE(slots_->ask_to_give_way()) << "nobody has been under way for two whole windows";

  fake_now += 500ms;  // the span is now the two windows before this one
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(b_.asked, 1) << "slow, and the least progress";
  EXPECT_EQ(a_.asked + c_.asked, 0);
  b_.slot = ConnectionSlots::Slot{};
  EXPECT_EQ(woken_, 1);
  std::optional<ConnectionSlots::Slot> newcomer = slots_->try_take();
  ASSERT_TRUE(newcomer);

  // c moves nothing more; a's handler still runs. The newcomer, silent too, is younger.
  fake_now += 60s;
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(c_.asked, 1);
  EXPECT_EQ(a_.asked, 0);
}

TEST_F(IdleConnections, AnIdleConnectionGivesWayBeforeASlowOne) {
  fake_now += 10s;  // every one slow by now
  b_.slot.idle();
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(b_.asked, 1);
  EXPECT_EQ(a_.asked + c_.asked, 0);
}

TEST_F(IdleConnections, ASlowConnectionThatStaysWhenAskedLetsTheLoopLookAgain) {
  a_.stays = true;  // its handler began just before the ask reached it
  c_.slot.moved(1 << 20);
  fake_now += 1200ms;
  c_.slot.moved(1 << 20);
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 1);
  EXPECT_EQ(woken_, 1) << "the loop looks for another";
  a_.slot.begin(Activity::Handling);

  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(b_.asked, 1);
  EXPECT_EQ(a_.asked + c_.asked, 1);
}

TEST_F(IdleConnections, AMovedSlotKeepsItsPlaceInLine) {
  a_.slot.idle();
  b_.slot.idle();
  ConnectionSlots::Slot moved = std::move(a_.slot);
  EXPECT_EQ(slots_->in_use(), 3u);
  ASSERT_TRUE(peer_waits());
  ASSERT_TRUE(slots_->ask_to_give_way());
  run_connections();
  EXPECT_EQ(a_.asked, 1);
  moved = ConnectionSlots::Slot{};
  EXPECT_EQ(slots_->in_use(), 2u);
  EXPECT_EQ(woken_, 1);
}

TEST(ConnectionSlots, PastTheCapacityTheLoopIsWokenByAReturn) {
  const auto slots = ConnectionSlots::make(2);
  std::optional<ConnectionSlots::Slot> first = slots->try_take();
  std::optional<ConnectionSlots::Slot> second = slots->try_take();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots->try_take());

  int woken = 0;
  EXPECT_TRUE(slots->wake_when_free([&] { woken += 1; }));
  EXPECT_TRUE(slots->wake_when_free([&] { woken += 10; }));  // a later wait replaces the earlier
  ConnectionSlots::Slot moved = std::move(*first);           // a move gives nothing back
  first.reset();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(slots->in_use(), 2u);
  moved = ConnectionSlots::Slot{};
  EXPECT_EQ(woken, 10);
  EXPECT_EQ(slots->in_use(), 1u);

  EXPECT_FALSE(slots->wake_when_free([&] { woken += 1000; })) << "a slot is free";
  std::optional<ConnectionSlots::Slot> third = slots->try_take();
  ASSERT_TRUE(third);
  second.reset();
  EXPECT_EQ(woken, 10) << "the loop is woken once";
}

}  // namespace
}  // namespace helper
