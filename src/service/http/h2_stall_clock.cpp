// The HTTP/2 protocol core's stall clock: what the connection waits for from its peer, and since
// when (a head or body that stops arriving, an answer held back by a shut window, a connection
// without streams); when it is next due to be judged, and the judgement. The driver owns the
// timer and asks these two; the times they keep are set where the waits begin and end
// (h2_protocol.cpp).
#include "service/http/h2_protocol.h"  // ssize.h before nghttp2.h

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "service/http/h2_stream.h"
#include "service/http/limits.h"

namespace helper {

bool H2Protocol::has_unsent_answer() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return has_unsent_data(*entry.second); });
}

std::optional<H2Protocol::Clock::time_point> H2Protocol::next_due() const {
  if (ended_) return std::nullopt;  // what is left is the driver's: the GOAWAY's write, the linger
  if (streams_.empty()) return idle_since_ + kIdleTimeout;
  std::optional<Clock::time_point> due;
  const auto consider = [&due](Clock::time_point at) {
    if (!due || at < *due) due = at;
  };
  bool unsent = false;
  for (const auto& [id, s] : streams_) {
    if (waits_for_peer(*s)) consider(s->waiting_since + kIdleTimeout);
    unsent = unsent || has_unsent_data(*s);
  }
  if (unsent && blocked_since_) consider(*blocked_since_ + kWriteTimeout);
  return due;
}

bool H2Protocol::expire(Clock::time_point now) {
  if (ended_) return true;
  if (streams_.empty()) return now < idle_since_ + kIdleTimeout || end_idle();
  std::vector<Stream*> stalled;
  std::size_t live = 0;
  bool unsent = false;
  for (const auto& [id, s] : streams_) {
    if (s->reset) continue;
    ++live;
    unsent = unsent || has_unsent_data(*s);
    if (waits_for_peer(*s) && now >= s->waiting_since + kIdleTimeout) {
      // A header block left open leaves the connection unusable: nothing but its continuation
      // may follow it.
      if (!s->head_done) return false;
      stalled.push_back(s.get());
    }
  }
  if (unsent && blocked_since_ && now >= *blocked_since_ + kWriteTimeout) return false;
  if (!stalled.empty() && stalled.size() == live) return false;  // nothing else would keep it open
  for (Stream* s : stalled) {
    s->reset = true;
    s->reading_body = false;
    release(*s);
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL) != 0) return false;
  }
  return true;
}

}  // namespace helper
