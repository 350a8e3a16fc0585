#pragma once
// The HTTP/1.x serve loop over any Asio/Beast stream (the service uses a TCP socket, the fuzzing
// harness an in-memory stream): a request head, its body when the start route wants one, the
// route's answer (the log's waits for room), then the next request or the close.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "service/api/routes.h"
#include "service/base/byte_budget.h"
#include "service/http/blocking_pool.h"
#include "service/http/body_budget.h"
#include "service/http/deadline.h"
#include "service/http/http1_connection.h"
#include "service/http/http1_read.h"
#include "service/http/http1_write.h"
#include "service/http/limits.h"
#include "service/http/log_answer.h"

// GCC 12 at -O3 takes the deallocation of these coroutines' frames (Asio's recycling allocator,
// which gets them from ::operator new and gives them back to ::operator delete) for a mismatch
// (-Wmismatched-new-delete): a false report, which inlining makes appear or not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace helper::http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// Serves requests on one connection until the peer closes it, it fails, or an answer requires
// closing it.
template <typename Stream>
asio::awaitable<void> serve(Connection<Stream>& c, Hub& hub) {
  const auto executor = co_await asio::this_coro::executor;
  // What a peer can make us buffer: a request head, or a chunk-size line or trailer section
  // still incomplete, and one read beyond it. Bodies are parsed as they arrive.
  c.buffer.max_size(std::max(c.buffer.size(), kMaxRequestHeadBytes + kMaxChunkLineBytes + std::size_t{2} * 65536));
  for (;;) {
    c.begin(Activity::Receiving);  // idle instead while it waits with nothing of a request come
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    // The head parser must not judge the announced body: the start route does (413), and the
    // other routes never read it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    const std::size_t head_bytes = co_await read_head(c, parser, ec);
    c.head_due.reset();  // the next head's wait has not begun
    c.deadline.disarm();
    if (c.gave_way == Activity::Receiving) {
      co_await refuse_too_slow(c);
      co_return;
    }
    if (ec == http::error::end_of_stream || (ec && !parser.got_some())) {
      co_return;  // the peer closed between requests, or the connection failed
    }
    if (ec) {
      co_await refuse_unparsable(c, unparsable_for(ec));
      co_return;
    }
    // A transfer coding other than chunked last leaves the body's end unknown: taking the request
    // as bodiless would answer the body's bytes as a next request (smuggling).
    const bool has_transfer_coding = parser.get().find(http::field::transfer_encoding) != parser.get().end();
    if (has_transfer_coding && !parser.chunked()) {
      co_await refuse_unparsable(c, Unparsable::Malformed);
      co_return;
    }

    const bool http10 = parser.get().version() == 10;
    const bool head_only = parser.get().method() == http::verb::head;
    // An HTTP/1.0 peer knows no transfer coding, so a message of one that carries a coding was
    // framed by something that may disagree with us on where it ends: answer it, then close,
    // never reading what follows as a next request (RFC 9112, 6.1).
    const bool framing_suspect = http10 && has_transfer_coding;
    bool keep_alive = parser.get().keep_alive() && !framing_suspect;
    RouteMatch match(head_of(parser.get(), parser), hub);
    // Whether bytes of this request may still be on the wire after the answer: a body not read,
    // or one whose reading failed (whether or not its rest reached our buffer).
    bool body_unread = !parser.is_done();
    bool busy = false;
    if (match.step() == RouteMatch::Step::ReadBody) {
      const BodyRead read = co_await read_start_body(c, parser, head_bytes, match);
      if (c.gave_way == Activity::Receiving) {
        if (read != BodyRead::Gone) co_await refuse_too_slow(c);
        co_return;
      }
      if (read == BodyRead::Gone) co_return;
      body_unread = read != BodyRead::Whole;
      busy = read == BodyRead::Busy;
    }

    // (Not a conditional expression: g++ 12 destroys a co_await's temporaries twice in one.)
    Response response;
    // An answer of the log: its reader, told how far the answer has gone, closes the connection
    // when the log needs the room of a text that this peer takes in too slowly.
    std::shared_ptr<LogReader> log_reader;
    if (busy) {
      response = busy_refusal();
    } else if (match.step() != RouteMatch::Step::Run) {
      response = match.refusal();
    } else {
      // The service's own work: the connection never gives way meanwhile.
      c.begin(Activity::Handling);
      HandlerCall call = match.take_call();
      if (call.waits_for_room()) {
        log_reader = std::make_shared<ConnectionLogReader>(executor, [&c] { close_stream(c.socket); });
        // A peer that has gone while its answer waits for room wants nothing more: its wait ends,
        // so that it neither makes a join for nobody nor has live readers give way for it.
        response = co_await answer_when_room(std::move(call), log_reader, [&c] { return !peer_gone(c.socket); });
      } else {
        response = co_await run_handler(std::move(call));
      }
    }
    c.begin(Activity::Sending);
    // A body left unread would be taken for the next request: close instead.
    if (body_unread || response.close) keep_alive = false;

    co_await write_answer(c, response, Http1Framing{.http10 = http10, .keep_alive = keep_alive, .head_only = head_only},
                          log_reader.get(), ec);
    if (ec) co_return;
    if (!keep_alive) {
      co_await close_after_answer(c, body_unread || response.close || framing_suspect);
      co_return;
    }
    // A peer that pipelines keeps its next request waiting in our buffer: let the worker's other
    // connections have their turn before it, so that one peer's flood of requests cannot hold
    // back everyone else's answers. A peer that waits for each answer never gets here.
    if (c.buffer.size() != 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// The same for a stream that nothing has read from or prepared: it is made non-blocking here.
// Its bodies draw from `body_budget`.
template <typename Stream>
asio::awaitable<void> serve(Stream& socket, Hub& hub, ByteBudget& body_budget = request_body_budget()) {
  Connection<Stream> c(co_await asio::this_coro::executor, socket, body_budget);
  if (set_non_blocking(socket)) {
    co_await serve(c, hub);
  } else {
    close_stream(socket);
  }
}

}  // namespace helper::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
