#pragma once
// The end of a connection that has sent its last answer (or GOAWAY), on both protocols: closing
// a socket with unread input makes the system reset the connection, and the reset can overtake
// what was sent on its way to the peer. So once sending has stopped, what the peer still sends
// is read and dropped, within bounds, until it closes its side; then the connection closes.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>

#include "service/api/constants.h"

// GCC 12 at -O3 takes the deallocation of this coroutine's frame for a mismatch: see
// http1_serve.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace helper {

// Reads and drops the peer's input, at most as much as a start body, until the peer closes its
// side, a read fails (the connection's timer closed the socket under it, for one) or `stopped()`
// holds before a read; then calls `close()`. How long it may take is the caller's to bound.
template <typename Stream, typename Stopped, typename Close>
boost::asio::awaitable<void> drain_then_close(Stream& socket, Stopped stopped, Close close) {
  namespace asio = boost::asio;
  std::array<char, 8192> sink;
  std::size_t drained = 0;
  while (!stopped() && drained < kMaxStartBodyBytes) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += got;
  }
  close();
}

}  // namespace helper

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
