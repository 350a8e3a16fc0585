#pragma once
// How fast a connection's peer moves what is under way (a request arriving, an answer being
// taken in), and who of the connections at the cap makes the least progress: the one that gives
// way to a newcomer when none is idle. Plain values over times given by the caller, so that the
// judgement can be followed with made-up times.
//
// A request or an answer is judged over whole windows of kPaceWindow counted from its start, and
// over the last two of them together (kPaceSpan, 1 s): the pause of an honest client's own
// scheduling (hundreds of milliseconds for a thread of a busy process) can empty one window,
// rarely two, and such a client sends a head in one write, a body and takes in an answer at
// memory speed between its pauses. The bytes that went at once when it began (a head's first
// write, what the socket took of an answer) drop out of the span a window later. So a peer that
// moves less than kMinPaceBytes over the span is slow once what it has under way is 1 s old at the
// earliest, 1.5 s at the latest. kMinPaceBytes (4 KiB a second) is far below any honest client's
// pace on a local connection and far above a peer that feeds or takes a few bytes a second.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace helper {

inline constexpr std::chrono::milliseconds kPaceWindow{500};
inline constexpr std::chrono::milliseconds kPaceSpan = 2 * kPaceWindow;
inline constexpr std::size_t kMinPaceBytes = std::size_t{4} * 1024;

// What a connection has under way.
enum class Activity {
  Idle,       // waits for its peer with nothing of a request come
  Receiving,  // a request (head or body) is arriving; over HTTP/2, streams are open
  Handling,   // the service's own work for it runs (a start, a stop, a log text): never cut
  Sending,    // its answer is being taken in
};

class PeerPace {
 public:
  using Clock = std::chrono::steady_clock;

  Activity activity() const { return activity_; }
  // When what is under way began.
  Clock::time_point since() const { return since_; }

  // `activity` begins at `now`, judged from here on. The same activity again goes on as it was.
  void begin(Activity activity, Clock::time_point now) {
    if (activity == activity_) return;
    activity_ = activity;
    since_ = now;
    window_ = 0;
    counts_ = {};
  }

  // The peer moved `bytes` (sent us, or took in) at `now`.
  void moved(std::size_t bytes, Clock::time_point now) {
    roll(now);
    counts_[0] += bytes;
  }

  // The bytes moved over the last two whole windows, when the peer is too slow at `now` to keep
  // its connection against a newcomer; empty otherwise (idle, handled, young, or fast enough).
  std::optional<std::size_t> slow_at(Clock::time_point now) const {
    if (activity_ != Activity::Receiving && activity_ != Activity::Sending) return std::nullopt;
    const std::int64_t current = window_at(now);
    if (current < 2) return std::nullopt;  // no span of two whole windows yet
    std::size_t moved = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      const std::int64_t w = window_ - static_cast<std::int64_t>(i);
      if (w == current - 1 || w == current - 2) moved += counts_[i];
    }
    if (moved >= kMinPaceBytes) return std::nullopt;
    return moved;
  }

 private:
  std::int64_t window_at(Clock::time_point now) const {
    if (now <= since_) return 0;
    return static_cast<std::int64_t>((now - since_) / kPaceWindow);
  }
  void roll(Clock::time_point now) {
    const std::int64_t w = window_at(now);
    if (w <= window_) return;
    const std::int64_t shift = w - window_;
    for (std::size_t i = counts_.size(); i-- > 0;) {
      const std::int64_t from = static_cast<std::int64_t>(i) - shift;
      counts_[i] = from >= 0 ? counts_[static_cast<std::size_t>(from)] : 0;
    }
    window_ = w;
  }

  Activity activity_ = Activity::Idle;
  Clock::time_point since_{};
  std::int64_t window_ = 0;              // the window counts_[0] belongs to
  std::array<std::size_t, 3> counts_{};  // bytes in that window and the two before it
};

// Finds, among connections offered one by one, the one whose peer makes the least progress:
// of the slow ones, the fewest bytes over the span; of two alike, the one under way the longest;
// of two still alike, the one offered first.
class SlowestPeer {
 public:
  explicit SlowestPeer(PeerPace::Clock::time_point now) : now_(now) {}

  // True when `pace` is the slowest so far (the caller keeps which connection it is).
  bool offer(const PeerPace& pace) {
    const std::optional<std::size_t> moved = pace.slow_at(now_);
    if (!moved) return false;
    if (found_ && (*moved > moved_ || (*moved == moved_ && pace.since() >= since_))) return false;
    found_ = true;
    moved_ = *moved;
    since_ = pace.since();
    return true;
  }
  bool found() const { return found_; }

 private:
  PeerPace::Clock::time_point now_;
  bool found_ = false;
  std::size_t moved_ = 0;
  PeerPace::Clock::time_point since_{};
};

}  // namespace helper
