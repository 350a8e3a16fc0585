#pragma once
// The read that waits for a connection's peer while a request head (or the first bytes, which
// tell the protocol) is awaited: tried at once, and only when the socket has nothing is the
// deadline armed and the peer waited for.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "service/http/http1_connection.h"
#include "service/http/limits.h"

// GCC 12 at -O3 takes the deallocation of this coroutine's frame for a mismatch: see
// http1_serve.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace helper::http1 {

// Reads up to `size` bytes into the connection's buffer and returns how many came. When the last
// read took everything the socket held (`drained`), more is unlikely to be there and the read
// waits for the peer at once; otherwise it is tried first, and waits only when it would block
// (Asio itself then reads at once when the system has reported the socket readable since).
//
// The deadline bounds the whole wait for the head from the first wait on (`head_due`, set then):
// bytes already there need no timer, and a peer that trickles its head does not renew its time.
// `idle`: nothing of a request has come, so while it waits the connection is idle in its slot
// (when it has one) and may be asked to give way; bytes that come make it busy again.
template <typename Stream>
boost::asio::awaitable<std::size_t> read_or_wait(Connection<Stream>& c, std::size_t size, bool idle,
                                                 boost::system::error_code& ec) {
  namespace asio = boost::asio;
  const auto space = c.buffer.prepare(size);
  std::size_t got = 0;
  if (!c.drained) got = c.socket.read_some(space, ec);
  if (c.drained || ec == asio::error::would_block) {
    if (c.gave_way) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (!c.head_due) c.head_due = std::chrono::steady_clock::now() + kIdleTimeout;
    c.deadline.arm_at(*c.head_due);
    ConnectionSlots::Slot* const idle_slot = idle ? c.slot : nullptr;
    if (idle_slot != nullptr) idle_slot->idle();
    got = co_await c.socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    if (idle_slot != nullptr && got != 0) idle_slot->busy();
  }
  c.buffer.commit(got);
  c.drained = got < space.size();
  c.moved(got);
  co_return got;
}

}  // namespace helper::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
