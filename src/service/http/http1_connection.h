#pragma once
// One HTTP/1 connection's state: what its reads, its writes and its serve loop share, in one
// object they all take. The accept loop makes it while it tells the protocol from the first
// bytes, so the bytes it read, the deadline it armed and the time its wait began pass on whole.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "service/base/byte_budget.h"
#include "service/http/connection_slots.h"
#include "service/http/deadline.h"

namespace helper::http1 {

template <typename Stream>
struct Connection {
  // `executor` must be the one the connection's own work runs on (see Alarm).
  template <typename Executor>
  Connection(const Executor& executor, Stream& stream, ByteBudget& budget)
      : socket(stream), deadline(executor, stream), body_budget(budget) {}

  // In non-blocking mode (set_non_blocking): reads and writes are tried at once before a wait.
  Stream& socket;
  // Closes the socket when a wait for the peer lasts too long; armed only while the connection
  // waits for its peer.
  Deadline<Stream> deadline;
  // Bytes read and not parsed yet.
  boost::beast::flat_buffer buffer;
  // The last read took everything the socket held (it returned less than it could).
  bool drained = false;
  // When the request head awaited now is due, once the connection has begun to wait for it: the
  // wait that told the protocol counts toward the first head, which does not get a second full time.
  std::optional<std::chrono::steady_clock::time_point> head_due;
  // Where request bodies draw from beyond the connection's own share.
  ByteBudget& body_budget;
  // The connection's place under the cap, when it has one: idle while it waits between requests
  // with nothing of one come, so that it may be asked to give way.
  ConnectionSlots::Slot* slot = nullptr;
  // Set when it was asked to give way: what it had under way then. Its waits end at once.
  std::optional<Activity> gave_way;
  // What it has under way, and the bytes its peer moves, as its slot judges them.
  void begin(Activity activity) {
    if (slot != nullptr) slot->begin(activity);
  }
  void moved(std::size_t bytes) {
    if (slot != nullptr) slot->moved(bytes);
  }
  // What an answer's head, or a refusal, is written from.
  std::string out;
};

}  // namespace helper::http1
