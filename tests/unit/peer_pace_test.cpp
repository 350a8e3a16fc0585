// Who gives way at the cap when no connection is idle: each connection's peer judged by its
// progress over the last two whole windows of what it has under way, with made-up times.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "service/http/peer_pace.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using Clock = PeerPace::Clock;
// A start well past the clock's epoch leaves room for negative offsets: the peer that begins at
// -5000ms lands at 995 s.
const Clock::time_point kT0 = Clock::time_point{} + 1000s;

// A step of a connection's life: what it begins, or bytes its peer moves, at kT0 + at.
struct Step {
  // Offsets may be negative, but within one list they must not decrease, since pace_of stops at
  // the first step past the judged time.
  std::chrono::milliseconds at;
  // When set, the step starts this activity and its bytes are ignored; when empty, the step is a
  // move of bytes.
  std::optional<Activity> begins;
  std::size_t bytes = 0;
};
Step begins(std::chrono::milliseconds at, Activity activity) { return {at, activity, 0}; }
Step moves(std::chrono::milliseconds at, std::size_t bytes) { return {at, std::nullopt, bytes}; }

// Its pace as judged at kT0 + `judged_at`: the steps up to then.
PeerPace pace_of(const std::vector<Step>& steps, std::chrono::milliseconds judged_at) {
  PeerPace pace;
  for (const Step& s : steps) {
    // A step exactly at judged_at is still applied. The byte trickled at 1000ms therefore reaches
    // a pace judged at 1000ms, where the expected 40 shows that it belongs to the window just
    // opening and is not counted.
    if (s.at > judged_at) break;
    if (s.begins) {
      pace.begin(*s.begins, kT0 + s.at);
    } else {
      pace.moved(s.bytes, kT0 + s.at);
    }
  }
  return pace;
}

// A peer that trickles: a few bytes at once, then one a second.
std::vector<Step> trickle(Activity activity, std::chrono::milliseconds from, std::size_t first) {
  std::vector<Step> steps{begins(from, activity), moves(from, first)};
  // Windows last 500ms, so with `from` at 0ms each single byte opens a window. Judged at 1500ms,
  // the span runs from 500ms up to 1500ms: it holds the byte of 1000ms but not the first ones,
  // which gives 1.
  for (auto t = from + 1000ms; t < from + 10s; t += 1000ms) steps.push_back(moves(t, 1));
  return steps;
}
// An honest peer: 1 MiB a second in 64 KiB pieces.
std::vector<Step> steady(Activity activity, std::chrono::milliseconds from) {
  std::vector<Step> steps{begins(from, activity)};
  // A piece every 62ms is about 16 a second, and 16 * 65536 bytes is 1 MiB. From 0ms the last
  // piece falls at 9982ms, so no pause opens before a judgement at 10s.
  for (auto t = from; t < from + 10s; t += 62ms) steps.push_back(moves(t, 65536));
  return steps;
}

struct PaceCase {
  std::string name;
  std::vector<Step> steps;
  std::chrono::milliseconds judged_at;
  // Empty means not slow, which differs from 0: a peer under way that moved nothing over the whole
  // span.
  std::optional<std::size_t> slow;  // the bytes it moved over the span, when slow
};

TEST(PeerPace, IsJudgedOverTheLastTwoWholeWindowsOfWhatItHasUnderWay) {
  // Only whole windows count. Judged at 1600ms, the span ends at 1500ms and starts at 500ms, so
  // the 8192 bytes of 700ms still keep that peer from being slow; in the next case the only move,
  // at 400ms, lies before the same span and leaves 0.
  const std::vector<PaceCase> cases = {
      {"a head trickled, judged before two whole windows", trickle(Activity::Receiving, 0ms, 40), 999ms, std::nullopt},
      {"a head trickled, at two whole windows (its first bytes in the span)", trickle(Activity::Receiving, 0ms, 40),
       1000ms, 40},
      {"a head trickled, a window later (the first bytes out of the span)", trickle(Activity::Receiving, 0ms, 40),
       1500ms, 1},
      {"an answer trickled after a socket's worth went at once", trickle(Activity::Sending, 0ms, 2500000), 1000ms,
       std::nullopt},
      {"the same a window later", trickle(Activity::Sending, 0ms, 2500000), 1500ms, 1},
      {"a body at 1 MiB/s", steady(Activity::Receiving, 0ms), 5200ms, std::nullopt},
      {"an answer taken in at 1 MiB/s", steady(Activity::Sending, 0ms), 5200ms, std::nullopt},
      {"nothing moved for a long time", {begins(0ms, Activity::Receiving)}, 60s, 0},
      {"fast, then a pause of one whole window",
       {begins(0ms, Activity::Receiving), moves(100ms, 8192), moves(700ms, 8192)},
       1600ms,
       std::nullopt},
      {"a pause of two whole windows", {begins(0ms, Activity::Receiving), moves(400ms, 1 << 20)}, 1500ms, 0},
      {"just under the minimum",
       {begins(0ms, Activity::Receiving), moves(600ms, kMinPaceBytes - 1)},
       1200ms,
       kMinPaceBytes - 1},
      {"just at the minimum", {begins(0ms, Activity::Receiving), moves(600ms, kMinPaceBytes)}, 1200ms, std::nullopt},
      {"idle", {begins(0ms, Activity::Idle)}, 60s, std::nullopt},
      {"handling", {begins(0ms, Activity::Handling)}, 60s, std::nullopt},
      {"a new request begins the judgement anew",
       [] {
         auto steps = trickle(Activity::Receiving, 0ms, 40);
         steps.push_back(begins(9500ms, Activity::Handling));
         // By 10s this activity is 400ms old, short of two whole windows, so the earlier trickle
         // must no longer count against the peer.
         steps.push_back(begins(9600ms, Activity::Sending));
         return steps;
       }(),
       10s, std::nullopt},
      {"the same activity again goes on as it was",
       [] {
         auto steps = trickle(Activity::Receiving, 0ms, 40);
         // Were this to restart the windows, only 500ms would have passed by 10s and the result
         // would be empty. The span from 9s to 10s holds the byte of 9000ms instead, hence 1.
         steps.push_back(begins(9500ms, Activity::Receiving));
         return steps;
       }(),
       10s, 1},
  };
  for (const PaceCase& c : cases) {
    EXPECT_EQ(pace_of(c.steps, c.judged_at).slow_at(kT0 + c.judged_at), c.slow) << c.name;
  }
}

struct ChoiceCase {
  std::string name;
  std::vector<std::vector<Step>> connections;
  std::optional<std::size_t> chosen;  // which of them gives way
};

TEST(SlowestPeer, TheSlowPeerWithTheLeastProgressGivesWay) {
  const auto idle = std::vector<Step>{begins(0ms, Activity::Idle)};
  const auto handled = std::vector<Step>{begins(0ms, Activity::Handling)};
  const auto honest = steady(Activity::Receiving, 0ms);
  const auto slow_head = trickle(Activity::Receiving, 0ms, 40);
  const auto slow_reader = trickle(Activity::Sending, 0ms, 2500000);
  const auto silent = std::vector<Step>{begins(0ms, Activity::Receiving)};
  // Only 800ms old at the judgement at 10s, so it can't be called slow yet although it has moved
  // nothing.
  const auto young_silent = std::vector<Step>{begins(9200ms, Activity::Receiving)};
  // Ties with `silent` at 0 bytes, but has been under way for 15 s against 10 s.
  const auto older_silent = std::vector<Step>{begins(-5000ms, Activity::Receiving)};
  const std::vector<ChoiceCase> cases = {
      {"nobody eligible: the newcomer waits", {idle, handled, honest, young_silent}, std::nullopt},
      {"a slow head among honest and handled ones", {honest, handled, slow_head, honest}, 2},
      {"a slow reader", {handled, slow_reader}, 1},
      {"the least progress first", {slow_head, silent, slow_reader}, 1},
      {"of two alike, the one under way the longest", {silent, older_silent, silent}, 1},
      {"of two alike in everything, the first offered", {slow_head, slow_head}, 0},
      {"a handler running never gives way, however long", {handled, handled, idle}, std::nullopt},
  };
  for (const ChoiceCase& c : cases) {
    SlowestPeer slowest(kT0 + 10s);
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < c.connections.size(); ++i) {
      // The last connection whose offer returns true is the choice, so an offer must return true
      // only when it displaces the best so far. A tie in everything returns false, which keeps
      // index 0 for two equal slow heads.
      if (slowest.offer(pace_of(c.connections[i], 10s))) chosen = i;
    }
    EXPECT_EQ(chosen, c.chosen) << c.name;
    EXPECT_EQ(slowest.found(), c.chosen.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace helper
