#pragma once
// The write side of an HTTP/1 connection: answers written at once where the socket takes them
// and as the peer reads otherwise, refusals of requests that cannot be parsed, and the close
// after an answer that protects it from a reset.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cstddef>

#include "service/api/constants.h"
#include "service/api/routes.h"
#include "service/http/deadline.h"
#include "service/http/drain_then_close.h"
#include "service/http/http1_connection.h"
#include "service/http/http1_writer.h"
#include "service/http/limits.h"

// GCC 12 at -O3 takes the deallocation of these coroutines' frames for a mismatch: see
// http1_serve.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace helper::http1 {

namespace asio = boost::asio;

// Whether input may be waiting in the stream; streams that cannot tell are taken to have some.
template <typename Stream>
bool has_pending_input(Stream& socket) {
  if constexpr (requires(boost::system::error_code & ec) { socket.available(ec); }) {
    boost::system::error_code ec;
    return socket.available(ec) != 0 || ec;
  } else {
    return true;
  }
}

// Writes what the stream takes at once of the first kHttp1WritePieceBytes of `rest` (it never
// blocks: see set_non_blocking). Most answers fit into one piece and the socket's send buffer:
// the write then needs no trip through the scheduler, nor the timer that would bound its wait.
// A larger answer goes on piece by piece in write_rest, the same on every system, whatever a
// system's send would take at once. True when nothing is left to write, or the write failed
// (`ec`).
template <typename Stream, typename Buffers>
bool write_at_once(Stream& socket, boost::beast::buffers_suffix<Buffers>& rest, boost::system::error_code& ec) {
  const std::size_t written = socket.write_some(boost::beast::buffers_prefix(kHttp1WritePieceBytes, rest), ec);
  if (ec == asio::error::would_block) ec = {};
  rest.consume(written);
  return ec || boost::beast::buffer_bytes(rest) == 0;
}

// What write_rest tells of its progress by default: nothing.
struct NoProgress {
  void operator()(std::size_t /*left*/) const {}
};

// Writes `rest` whole, at most kHttp1WritePieceBytes per write: each piece is tried at once (the
// socket takes what it has room for, without a trip through the scheduler), and only a piece
// that finds no room waits for the peer. The deadline bounds each such wait, not the whole
// transfer: a peer that reads slowly is served, one that stops reading is closed after
// kWriteTimeout. A write is given one piece, never the whole rest: where a write completes only
// once all it was given is taken (an overlapped send on Windows), a whole rest would make the
// deadline bound the transfer and hide the progress until the end. `progress` hears the bytes
// left after each piece the peer took.
template <typename Stream, typename Buffers, typename Progress = NoProgress>
asio::awaitable<void> write_rest(Connection<Stream>& c, boost::beast::buffers_suffix<Buffers>& rest,
                                 boost::system::error_code& ec, Progress progress = {}) {
  while (boost::beast::buffer_bytes(rest) != 0) {
    std::size_t n = c.socket.write_some(boost::beast::buffers_prefix(kHttp1WritePieceBytes, rest), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec) co_return;
    if (n == 0) {
      if (c.gave_way) {
        ec = asio::error::operation_aborted;
        co_return;
      }
      c.deadline.arm(kWriteTimeout);
      n = co_await c.socket.async_write_some(boost::beast::buffers_prefix(kHttp1WritePieceBytes, rest),
                                             asio::redirect_error(asio::use_awaitable, ec));
      c.deadline.disarm();
      if (ec) co_return;
    }
    rest.consume(n);
    c.moved(n);
    progress(boost::beast::buffer_bytes(rest));
  }
}

// Writes `buffers` whole: what the socket takes at once, then the rest as the peer reads.
template <typename Stream, typename Buffers>
asio::awaitable<void> write_all(Connection<Stream>& c, const Buffers& buffers, boost::system::error_code& ec) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  if (write_at_once(c.socket, rest, ec)) co_return;
  co_await write_rest(c, rest, ec);
}

// Writes an answer framed as `framing` says. The head and the body go out in one gathering write:
// a large body (the log) is not copied behind the head first. `reader`, when the answer is the
// log's, hears how far the answer has gone (the log judges slow peers by it).
template <typename Stream>
asio::awaitable<void> write_answer(Connection<Stream>& c, const Response& response, Http1Framing framing,
                                   LogReader* reader, boost::system::error_code& ec) {
  c.out.clear();
  append_http1_head(c.out, response, framing);
  const std::array<asio::const_buffer, 2> pieces{
      asio::buffer(c.out), asio::buffer(response.body.data(), framing.head_only ? 0 : response.body.size())};
  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2> > rest(pieces);
  const std::size_t answer_bytes = boost::beast::buffer_bytes(rest);
  const auto progress = [reader, answer_bytes](std::size_t left) {
    if (reader != nullptr) reader->progressed(answer_bytes - left);
  };
  const bool written = write_at_once(c.socket, rest, ec);
  c.moved(answer_bytes - boost::beast::buffer_bytes(rest));
  progress(boost::beast::buffer_bytes(rest));
  if (!written) co_await write_rest(c, rest, ec, progress);
}

// Closes a connection after a final answer without destroying that answer (see
// drain_then_close): stop sending, then drain for at most kLingerTimeout. The connection's own
// deadline ends the wait: its handler holds only shared state that the deadline clears when it
// goes, so a handler already queued when this coroutine ends touches nothing that is gone.
template <typename Stream>
asio::awaitable<void> linger_close(Connection<Stream>& c) {
  if (!shutdown_send(c.socket)) co_return;
  c.deadline.arm(kLingerTimeout);
  co_await drain_then_close(
      c.socket, [] { return false; },
      [&c] {
        c.deadline.disarm();
        close_stream(c.socket);
      });
}

// After a final answer: lingering protects the answer from the reset that unread input causes at
// the close. With nothing left over, in our buffer or in the socket's, the peer asked to close
// after this answer and sends no more: close at once and spare the round trip. When the last
// read emptied the socket (`drained`), the socket is not asked again: a peer that asked to close
// sends nothing after its request. `input_left`: bytes of the request may still be on the wire.
template <typename Stream>
asio::awaitable<void> close_after_answer(Connection<Stream>& c, bool input_left) {
  if (input_left || c.buffer.size() != 0 || (!c.drained && has_pending_input(c.socket))) {
    co_await linger_close(c);
  } else {
    close_stream(c.socket);
  }
}

// Why a request is refused before it reaches the routes.
enum class Unparsable { Malformed, HeadTooLarge };

// A request that cannot be parsed is answered and the connection closed: nothing of it reaches
// the routes.
template <typename Stream>
asio::awaitable<void> refuse_unparsable(Connection<Stream>& c, Unparsable why) {
  c.begin(Activity::Sending);
  const bool too_large = why == Unparsable::HeadTooLarge;
  const Response refusal{too_large ? 431u : 400u, kTextPlainUtf8,
                         too_large ? "The request's head is too large" : "The request could not be parsed", true};
  c.out.clear();
  append_http1_response(c.out, refusal, Http1Framing{.http10 = false, .keep_alive = false, .head_only = false});
  boost::system::error_code ec;
  co_await write_all(c, asio::buffer(c.out), ec);
  if (!ec) co_await linger_close(c);
}

// A request still arriving when its connection gave way to a newcomer (its peer sent it too
// slowly): 408, written only as far as the socket takes it at once (the peer that sends slowly
// gets no wait of ours), then the usual close that protects it from a reset. The rest of the
// request, still on its way, is drained with the peer's further bytes.
template <typename Stream>
asio::awaitable<void> refuse_too_slow(Connection<Stream>& c) {
  const Response refusal{408, kTextPlainUtf8, "The request came too slowly while other clients waited", true};
  c.out.clear();
  append_http1_response(c.out, refusal, Http1Framing{.http10 = false, .keep_alive = false, .head_only = false});
  boost::beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(c.out));
  boost::system::error_code ec;
  if (write_at_once(c.socket, rest, ec) && !ec) {
    co_await linger_close(c);
  } else {
    close_stream(c.socket);
  }
}

}  // namespace helper::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
