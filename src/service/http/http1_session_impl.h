#pragma once
// The HTTP/1.x session over any Asio/Beast stream: the service uses a TCP socket, the fuzzing
// harness an in-memory stream.
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <chrono>
#include <limits>

#include "service/api/constants.h"
#include "service/api/routes.h"
#include "service/http/blocking_pool.h"
#include "service/http/deadline.h"
#include "service/http/http1_writer.h"
#include "service/http/limits.h"

namespace helper::http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline RequestHead head_of(const http::request<http::empty_body>& req,
                           const http::request_parser<http::empty_body>& parser) {
  RequestHead head;
  head.method = req.method_string();
  head.target = req.target();
  if (auto it = req.find(http::field::content_type); it != req.end()) {
    head.content_type = it->value();
  }
  if (auto length = parser.content_length()) {
    head.content_length = *length;
  }
  head.has_origin = req.find(http::field::origin) != req.end();
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
    if (!is_loopback_authority(it->value())) head.has_foreign_host = true;
  }
  return head;
}

inline bool expects_continue(const http::request<http::empty_body>& req) {
  auto it = req.find(http::field::expect);
  if (it == req.end()) return false;
  return boost::beast::iequals(it->value(), "100-continue");
}

inline std::string describe_body_error(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == http::error::end_of_stream || ec == asio::error::eof) {
    return "the connection closed before the whole body arrived";
  }
  if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
    return "malformed chunked encoding";
  }
  return ec.message();
}

// Whether input may be waiting in the stream; streams that cannot tell are taken to have some.
template <typename Stream>
bool has_pending_input(Stream& socket) {
  if constexpr (requires(boost::system::error_code& ec) { socket.available(ec); }) {
    boost::system::error_code ec;
    return socket.available(ec) != 0 || ec;
  } else {
    return true;
  }
}

// Closes a connection after a final answer without destroying that answer: closing a socket with
// unread input makes the system reset the connection, and the reset can overtake the answer on
// its way to the peer. So stop sending, then read and discard what the peer still sends, within
// bounds, until it closes its side.
template <typename Stream>
asio::awaitable<void> linger_close(Stream& socket) {
  boost::system::error_code ec;
  if (!shutdown_send(socket)) co_return;
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(std::chrono::seconds(2));
  deadline.async_wait([&socket](boost::system::error_code wait_ec) {
    if (!wait_ec) close_stream(socket);
  });
  std::array<char, 8192> sink;
  std::size_t drained = 0;
  while (drained < kMaxStartBodyBytes) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  deadline.cancel();
  close_stream(socket);
}

// Reads until `parser` has a whole request head, with the errors Beast's async_read_header gives
// (end_of_stream when the peer closed before a request, partial_message inside one). Written out
// because it runs for every request: one awaited read per refill, none of the composed
// operations' intermediate handlers and work tracking.
template <typename Stream>
asio::awaitable<void> read_head(Stream& socket, boost::beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser, boost::system::error_code& ec) {
  constexpr std::size_t kMinRead = 512;
  constexpr std::size_t kMaxRead = 65536;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (!ec && parser.is_header_done()) co_return;
      if (ec && ec != http::error::need_more) co_return;
      ec = {};
      if (used != 0 && buffer.size() != 0) continue;  // progress: parse the rest before reading
      if (buffer.size() >= buffer.max_size()) {
        ec = http::error::buffer_overflow;
        co_return;
      }
    }
    const std::size_t room = std::min(kMaxRead, buffer.capacity() - buffer.size());
    const std::size_t size = std::min(buffer.max_size() - buffer.size(), std::max(kMinRead, room));
    const std::size_t got =
        co_await socket.async_read_some(buffer.prepare(size), asio::redirect_error(asio::use_awaitable, ec));
    buffer.commit(got);
    if (ec == asio::error::eof) {
      if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;  // the head is never complete at the end
      } else {
        ec = http::error::end_of_stream;
      }
      co_return;
    }
    if (ec) co_return;
  }
}

// A request that cannot be parsed is answered and the connection closed: nothing of it reaches
// the routes.
template <typename Stream>
asio::awaitable<void> refuse_unparsable(Stream& socket, const boost::system::error_code& parse_error, std::string& out) {
  const bool too_large = parse_error == http::error::header_limit;
  const Response refusal{too_large ? 431u : 400u, kTextPlainUtf8,
                         too_large ? "The request's head is too large" : "The request could not be parsed", true};
  out.clear();
  append_http1_response(out, refusal, false, false, false);
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await linger_close(socket);
}

// Reads the start body the route asked for and hands it (or why it could not be had) to `match`.
// Returns false when the connection is gone; `keep_alive` turns false when the rest of the body
// is still on the wire.
template <typename Stream>
asio::awaitable<bool> read_start_body(Stream& socket, boost::beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& parser, Deadline<Stream>& deadline,
                                      RouteMatch& match, bool& keep_alive) {
  const bool send_continue = expects_continue(parser.get()) && parser.get().version() != 10;
  http::request_parser<http::string_body> body_parser{std::move(parser)};
  body_parser.body_limit(kMaxStartBodyBytes);
  boost::system::error_code ec;
  if (send_continue && !body_parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  // Read piece by piece so that the deadline bounds each wait, not the whole transfer.
  while (!ec && !body_parser.is_done()) {
    deadline.arm(kIdleTimeout);
    co_await http::async_read_some(socket, buffer, body_parser, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
  }
  if (ec) {
    match.body_failed(BodyFailure{ec == http::error::body_limit, describe_body_error(ec)});
    keep_alive = false;  // the rest of the body is still on the wire, or the wire is gone
  } else {
    match.body_received(body_parser.get().body());
  }
  co_return true;
}

// After a final answer: lingering protects the answer from the reset that unread input causes at
// the close. With nothing left over, in our buffer or in the socket's, the peer asked to close
// after this answer and sends no more: close at once and spare the round trip.
template <typename Stream>
asio::awaitable<void> close_after_answer(Stream& socket, const boost::beast::flat_buffer& buffer, bool input_left) {
  if (input_left || buffer.size() != 0 || has_pending_input(socket)) {
    co_await linger_close(socket);
  } else {
    close_stream(socket);
  }
}

// Serves requests on one connection until the peer closes it, it fails, or an answer requires
// closing it.
template <typename Stream>
asio::awaitable<void> serve(Stream& socket, boost::beast::flat_buffer buffer, Deadline<Stream>& deadline,
                            const RouteTable& routes) {
  std::string out;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    // The head parser must not judge the announced body: the start route does (413), and the
    // other routes never read it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    deadline.arm(kIdleTimeout);
    co_await read_head(socket, buffer, parser, ec);
    deadline.disarm();
    if (ec == http::error::end_of_stream || (ec && !parser.got_some())) {
      co_return;  // the peer closed between requests, or the connection failed
    }
    if (ec) {
      co_await refuse_unparsable(socket, ec, out);
      co_return;
    }

    const bool http10 = parser.get().version() == 10;
    const bool head_only = parser.get().method() == http::verb::head;
    bool keep_alive = parser.get().keep_alive();
    RouteMatch match(head_of(parser.get(), parser), routes.hub());
    bool body_unread = !parser.is_done();
    if (match.step() == RouteMatch::Step::ReadBody) {
      if (!co_await read_start_body(socket, buffer, parser, deadline, match, keep_alive)) co_return;
      body_unread = false;
    }

    // (Not a conditional expression: g++ 12 destroys a co_await's temporaries twice in one.)
    Response response;
    if (match.step() == RouteMatch::Step::Run) {
      response = co_await run_handler(match.call());
    } else {
      response = match.refusal();
    }
    // A body left unread would be taken for the next request: close instead.
    if (body_unread || response.close) keep_alive = false;

    // The head and the body go out in one gathering write: a large body (the log) is not copied
    // behind the head first.
    out.clear();
    append_http1_head(out, response, http10, keep_alive);
    const std::array<asio::const_buffer, 2> pieces{
        asio::buffer(out), asio::buffer(response.body.data(), head_only ? 0 : response.body.size())};
    co_await asio::async_write(socket, pieces, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!keep_alive) {
      co_await close_after_answer(socket, buffer, body_unread || response.close);
      co_return;
    }
  }
}

template <typename Stream>
asio::awaitable<void> serve(Stream& socket, boost::beast::flat_buffer buffer, const RouteTable& routes) {
  Deadline<Stream> deadline(co_await asio::this_coro::executor, socket);
  co_await serve(socket, std::move(buffer), deadline, routes);
}

}  // namespace helper::http1
