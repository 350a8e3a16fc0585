#pragma once
// The HTTP/1.x session over any Asio/Beast stream: the service uses a TCP socket, the fuzzing
// harness an in-memory stream.
#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "service/api/constants.h"
#include "service/api/routes.h"
#include "service/base/byte_budget.h"
#include "service/http/blocking_pool.h"
#include "service/http/body_budget.h"
#include "service/http/connection_slots.h"
#include "service/http/deadline.h"
#include "service/http/http1_session_body.h"
#include "service/http/http1_writer.h"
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
  if constexpr (requires(boost::system::error_code & ec) { socket.available(ec); }) {
    boost::system::error_code ec;
    return socket.available(ec) != 0 || ec;
  } else {
    return true;
  }
}

// Writes what the stream takes at once from `rest` (it never blocks: see set_non_blocking). Most
// answers fit into the socket's send buffer: the write then needs no trip through the scheduler,
// nor the timer that would bound its wait. True when nothing is left to write, or the write
// failed (`ec`).
template <typename Stream, typename Buffers>
bool write_at_once(Stream& socket, boost::beast::buffers_suffix<Buffers>& rest, boost::system::error_code& ec) {
  const std::size_t written = socket.write_some(rest, ec);
  if (ec == asio::error::would_block) ec = {};
  rest.consume(written);
  return ec || boost::beast::buffer_bytes(rest) == 0;
}

// What write_rest tells of its progress by default: nothing.
struct NoProgress {
  void operator()(std::size_t /*left*/) const {}
};

// Writes `rest` whole. The deadline bounds each wait for progress, not the whole transfer: a
// peer that reads slowly is served, one that stops reading is closed after kWriteTimeout.
// `progress` hears the bytes left after each piece the peer took.
template <typename Stream, typename Buffers, typename Progress = NoProgress>
asio::awaitable<void> write_rest(Stream& socket, boost::beast::buffers_suffix<Buffers>& rest,
                                 Deadline<Stream>& deadline, boost::system::error_code& ec, Progress progress = {}) {
  while (boost::beast::buffer_bytes(rest) != 0) {
    deadline.arm(kWriteTimeout);
    const std::size_t n = co_await socket.async_write_some(rest, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    if (ec) co_return;
    rest.consume(n);
    progress(boost::beast::buffer_bytes(rest));
  }
}

// Writes `buffers` whole: what the socket takes at once, then the rest as the peer reads.
template <typename Stream, typename Buffers>
asio::awaitable<void> write_all(Stream& socket, const Buffers& buffers, Deadline<Stream>& deadline,
                                boost::system::error_code& ec) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  if (write_at_once(socket, rest, ec)) co_return;
  co_await write_rest(socket, rest, deadline, ec);
}

// Closes a connection after a final answer without destroying that answer: closing a socket with
// unread input makes the system reset the connection, and the reset can overtake the answer on
// its way to the peer. So stop sending, then read and discard what the peer still sends, within
// bounds, until it closes its side. The connection's own deadline ends the wait: its handler
// holds only shared state that the deadline clears when it goes, so a handler already queued
// when this coroutine ends touches nothing that is gone.
template <typename Stream>
asio::awaitable<void> linger_close(Stream& socket, Deadline<Stream>& deadline) {
  boost::system::error_code ec;
  if (!shutdown_send(socket)) co_return;
  deadline.arm(kLingerTimeout);
  std::array<char, 8192> sink;
  std::size_t drained = 0;
  while (drained < kMaxStartBodyBytes) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  deadline.disarm();
  close_stream(socket);
}

// How much one read may add to `buffer`: what its free capacity allows, within bounds.
inline std::size_t read_size(const boost::beast::flat_buffer& buffer) {
  constexpr std::size_t kMinRead = 512;
  constexpr std::size_t kMaxRead = 65536;
  const std::size_t room = std::min(kMaxRead, buffer.capacity() - buffer.size());
  return std::min(buffer.max_size() - buffer.size(), std::max(kMinRead, room));
}

// Reads until `parser` has a whole request head, with the errors Beast's async_read_header gives
// (end_of_stream when the peer closed before a request, partial_message inside one). Written out
// because it runs for every request: one awaited read per refill, none of the composed
// operations' intermediate handlers and work tracking.
//
// The deadline bounds the whole head from the first wait for it on: a head already buffered
// needs no timer, and a peer that trickles its head does not renew the time it has. When the wait
// began before (the connection's first bytes were awaited to tell the protocol), `due` is the
// time it ends: the head does not get a second full time. `drained` tells whether the last read
// took everything the socket held (it returned less than it could). When it did not, more is
// likely waiting, and the next read is tried at once; otherwise the read waits for the peer
// (Asio itself then reads at once when the system has reported the socket readable since).
//
// The head's size is its bytes as received, from the request line's first through the empty line
// that ends it; past kMaxRequestHeadBytes the head fails with header_limit as soon as that many
// are buffered, complete or not. (Beast's own limit, set to the same number, counts the request
// line and the fields apart, so it would let the whole head be larger.)
//
// While it waits with nothing of the head yet, the connection is idle in its `slot` (when it has
// one), and may be asked to give way.
template <typename Stream>
asio::awaitable<void> read_head(Stream& socket, boost::beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser, std::size_t& head_bytes,
                                Deadline<Stream>& deadline, std::optional<std::chrono::steady_clock::time_point> due,
                                bool& drained, ConnectionSlots::Slot* slot, boost::system::error_code& ec) {
  head_bytes = 0;
  bool armed = false;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      head_bytes += used;
      if (!ec && parser.is_header_done()) {
        if (head_bytes > kMaxRequestHeadBytes) ec = http::error::header_limit;
        co_return;
      }
      if (ec && ec != http::error::need_more) co_return;
      ec = {};
      // The head is not complete: every byte buffered is part of it.
      if (head_bytes + buffer.size() > kMaxRequestHeadBytes) {
        ec = http::error::header_limit;
        co_return;
      }
      if (used != 0 && buffer.size() != 0) continue;  // progress: parse the rest before reading
      if (buffer.size() >= buffer.max_size()) {
        ec = http::error::buffer_overflow;
        co_return;
      }
    }
    const auto space = buffer.prepare(read_size(buffer));
    std::size_t got = 0;
    if (!drained) got = socket.read_some(space, ec);
    if (drained || ec == asio::error::would_block) {
      if (!armed) {
        deadline.arm(due ? *due - std::chrono::steady_clock::now() : kIdleTimeout);
        armed = true;
      }
      const bool idle = slot != nullptr && head_bytes == 0 && buffer.size() == 0;
      if (idle) slot->idle();
      got = co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
      if (idle && got != 0) slot->busy();
    }
    buffer.commit(got);
    drained = got < space.size();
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

// Why a request is refused before it reaches the routes.
enum class Unparsable { Malformed, HeadTooLarge };

// A request that cannot be parsed is answered and the connection closed: nothing of it reaches
// the routes.
template <typename Stream>
asio::awaitable<void> refuse_unparsable(Stream& socket, Deadline<Stream>& deadline, Unparsable why, std::string& out) {
  const bool too_large = why == Unparsable::HeadTooLarge;
  const Response refusal{too_large ? 431u : 400u, kTextPlainUtf8,
                         too_large ? "The request's head is too large" : "The request could not be parsed", true};
  out.clear();
  append_http1_response(out, refusal, false, false, false);
  boost::system::error_code ec;
  co_await write_all(socket, asio::buffer(out), deadline, ec);
  if (!ec) co_await linger_close(socket, deadline);
}

inline Unparsable unparsable_for(const boost::system::error_code& ec) {
  return ec == http::error::header_limit ? Unparsable::HeadTooLarge : Unparsable::Malformed;
}

// Keeps a chunked body's framing within bounds. Beast limits the chunk data by the body limit,
// but buffers a chunk-size line (with its extensions) and the trailer section whole, however
// long; a peer could make us hold an endless one. The checks run on every chunk header Beast
// parses and on the bytes Beast has left unparsed (an element not yet complete), so the bound
// holds however the bytes arrive.
class ChunkBounds {
 public:
  explicit ChunkBounds(std::size_t head_bytes) : head_bytes_(head_bytes) {}

  // Set once a bound is passed; the request is then refused with this.
  std::optional<Unparsable> overrun;

  // Before each put: the bytes handed to the parser (a chunk header it reports lies in them).
  void feeding(std::string_view bytes) { fed_ = bytes; }

  // The parser's chunk-header callback: `extensions` points into the bytes being fed.
  void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec) {
    const char* const begin = fed_.data();
    const char* const end = fed_.data() + fed_.size();
    const char* line_end = extensions.data() + extensions.size();
    if (line_end < begin || line_end > end) return;  // not from our bytes (cannot happen)
    const char* line_start = extensions.data();
    while (line_start > begin && is_chunk_size_char(line_start[-1])) --line_start;
    if (static_cast<std::size_t>(line_end - line_start) > kMaxChunkLineBytes) {
      overrun = Unparsable::Malformed;
    } else if (size == 0) {
      // The last chunk: Beast calls back only once the trailer section is complete, ending in
      // the empty line.
      const std::string_view rest(line_end, static_cast<std::size_t>(end - line_end));
      // rest: the line's CRLF, the trailer fields, the empty line; the fields end where the
      // empty line starts.
      const std::size_t fields_end = rest.find("\r\n\r\n");
      if (trailer_too_large(fields_end == std::string_view::npos ? rest.size() : fields_end)) {
        overrun = Unparsable::HeadTooLarge;
      }
    }
    if (overrun) ec = http::error::bad_chunk;
  }

  // After a put that left `pending` unparsed: an element still incomplete must not grow past
  // its bound. True when it has.
  bool check_pending(std::string_view pending) {
    if (pending.substr(0, 2) == "\r\n") pending.remove_prefix(2);  // the end of the last chunk's data
    const std::size_t eol = pending.find("\r\n");
    if (eol == std::string_view::npos) {
      if (pending.size() > kMaxChunkLineBytes) overrun = Unparsable::Malformed;
    } else if (is_last_chunk(pending.substr(0, eol))) {
      if (trailer_too_large(pending.size() - eol - 2)) overrun = Unparsable::HeadTooLarge;
    }
    return overrun.has_value();
  }

 private:
  static bool is_chunk_size_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ' ' || c == '\t';
  }
  static bool is_last_chunk(std::string_view line) {
    const std::size_t digits = line.find_first_not_of('0');
    return digits != 0 &&
           (digits == std::string_view::npos || line[digits] == ';' || line[digits] == ' ' || line[digits] == '\t');
  }
  bool trailer_too_large(std::size_t trailer_bytes) const { return head_bytes_ + trailer_bytes > kMaxRequestHeadBytes; }

  std::size_t head_bytes_;
  std::string_view fed_;
};

// Reads the rest of a request body into `parser`, each wait bounded by the deadline. `ec` is the
// parser's or the connection's error; `bounds.overrun` tells when a framing bound was passed.
template <typename Stream>
asio::awaitable<void> read_body(Stream& socket, boost::beast::flat_buffer& buffer,
                                http::request_parser<BudgetedBody>& parser, Deadline<Stream>& deadline,
                                ChunkBounds& bounds, bool& drained, boost::system::error_code& ec) {
  for (;;) {
    // A body that is already complete (none announced, for one) is not fed: the bytes after it
    // belong to the next request, and a finished parser takes no more.
    if (parser.is_done()) co_return;
    if (buffer.size() != 0) {
      const auto data = buffer.data();
      bounds.feeding(std::string_view(static_cast<const char*>(data.data()), data.size()));
      const std::size_t used = parser.put(data, ec);
      buffer.consume(used);
      if (bounds.overrun) co_return;
      if (!ec && parser.is_done()) co_return;
      if (ec && ec != http::error::need_more) co_return;
      ec = {};
      if (used != 0 && buffer.size() != 0) continue;  // progress: parse the rest before reading
      const auto pending = buffer.data();
      if (parser.chunked() &&
          bounds.check_pending(std::string_view(static_cast<const char*>(pending.data()), pending.size()))) {
        co_return;
      }
      if (buffer.size() >= buffer.max_size()) {
        ec = http::error::buffer_overflow;
        co_return;
      }
    }
    deadline.arm(kIdleTimeout);
    const auto space = buffer.prepare(read_size(buffer));
    const std::size_t got = co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    deadline.disarm();
    buffer.commit(got);
    drained = got < space.size();
    if (ec == asio::error::eof) {
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) ec = http::error::partial_message;
      co_return;
    }
    if (ec) co_return;
  }
}

// How the reading of a start body ended.
enum class BodyRead {
  Whole,   // handed to the route
  Failed,  // why it failed handed to the route; the rest of the body may still be on the wire
  Busy,    // the body budget had no room for it: the answer is busy_refusal(); the rest may
           // still be on the wire
  Gone,    // the connection is gone, or the body broke a framing bound and was refused
};

// Reads the start body the route asked for and hands it (or why it could not be had) to `match`.
// The body's bytes are charged to `budget` as they arrive, and given back when this returns (the
// route has taken what it needs of them by then).
template <typename Stream>
asio::awaitable<BodyRead> read_start_body(Stream& socket, boost::beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>& parser, std::size_t head_bytes,
                                          Deadline<Stream>& deadline, RouteMatch& match, ByteBudget& budget,
                                          bool& drained, std::string& out) {
  const bool send_continue = expects_continue(parser.get()) && parser.get().version() != 10;
  http::request_parser<BudgetedBody> body_parser{std::move(parser), budget};
  body_parser.body_limit(kMaxStartBodyBytes);
  ChunkBounds bounds(head_bytes);
  body_parser.on_chunk_header(bounds);
  boost::system::error_code ec;
  if (send_continue && !body_parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await write_all(socket, asio::buffer(kContinue), deadline, ec);
    if (ec) co_return BodyRead::Gone;
  }
  co_await read_body(socket, buffer, body_parser, deadline, bounds, drained, ec);
  if (bounds.overrun) {
    co_await refuse_unparsable(socket, deadline, *bounds.overrun, out);
    co_return BodyRead::Gone;
  }
  if (ec == budget_spent()) co_return BodyRead::Busy;
  if (ec) {
    match.body_failed(BodyFailure{ec == http::error::body_limit, describe_body_error(ec)});
    co_return BodyRead::Failed;
  }
  match.body_received(body_parser.get().body().view());
  co_return BodyRead::Whole;
}

// After a final answer: lingering protects the answer from the reset that unread input causes at
// the close. With nothing left over, in our buffer or in the socket's, the peer asked to close
// after this answer and sends no more: close at once and spare the round trip. When the last
// read emptied the socket (`drained`), the socket is not asked again: a peer that asked to close
// sends nothing after its request.
template <typename Stream>
asio::awaitable<void> close_after_answer(Stream& socket, const boost::beast::flat_buffer& buffer,
                                         Deadline<Stream>& deadline, bool input_left, bool drained) {
  if (input_left || buffer.size() != 0 || (!drained && has_pending_input(socket))) {
    co_await linger_close(socket, deadline);
  } else {
    close_stream(socket);
  }
}

// How a connection's HTTP/1 service begins, beyond its socket, its bytes already read and the
// routes.
struct ServeStart {
  bool drained = false;  // the read that filled the buffer took all the socket held
  // When the first request head is due, when the wait for it has begun already.
  std::optional<std::chrono::steady_clock::time_point> head_due;
  ByteBudget* body_budget = nullptr;      // where bodies draw from; null: request_body_budget()
  ConnectionSlots::Slot* slot = nullptr;  // the connection's, when it has one (see read_head)
};

// Serves requests on one connection until the peer closes it, it fails, or an answer requires
// closing it.
template <typename Stream>
asio::awaitable<void> serve(Stream& socket, boost::beast::flat_buffer buffer, Deadline<Stream>& deadline, Hub& hub,
                            ServeStart start = {}) {
  ByteBudget& body_budget = start.body_budget != nullptr ? *start.body_budget : request_body_budget();
  const auto executor = co_await asio::this_coro::executor;
  bool drained = start.drained;
  std::optional<std::chrono::steady_clock::time_point> head_due = start.head_due;
  std::string out;
  // What a peer can make us buffer: a request head, or a chunk-size line or trailer section
  // still incomplete, and one read beyond it. Bodies are parsed as they arrive.
  buffer.max_size(std::max(buffer.size(), kMaxRequestHeadBytes + kMaxChunkLineBytes + std::size_t{2} * 65536));
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
    // The head parser must not judge the announced body: the start route does (413), and the
    // other routes never read it.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::system::error_code ec;
    std::size_t head_bytes = 0;
    co_await read_head(socket, buffer, parser, head_bytes, deadline, std::exchange(head_due, std::nullopt), drained,
                       start.slot, ec);
    deadline.disarm();
    if (ec == http::error::end_of_stream || (ec && !parser.got_some())) {
      co_return;  // the peer closed between requests, or the connection failed
    }
    if (ec) {
      co_await refuse_unparsable(socket, deadline, unparsable_for(ec), out);
      co_return;
    }
    // A transfer coding other than chunked last leaves the body's end unknown: taking the request
    // as bodiless would answer the body's bytes as a next request (smuggling).
    const bool has_transfer_coding = parser.get().find(http::field::transfer_encoding) != parser.get().end();
    if (has_transfer_coding && !parser.chunked()) {
      co_await refuse_unparsable(socket, deadline, Unparsable::Malformed, out);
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
      const BodyRead read =
          co_await read_start_body(socket, buffer, parser, head_bytes, deadline, match, body_budget, drained, out);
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
    } else if (match.step() == RouteMatch::Step::Run && match.call().waits_for_room()) {
      log_reader = std::make_shared<ConnectionLogReader>(executor, [&socket] { close_stream(socket); });
      response = co_await answer_when_room(match.call(), log_reader);
    } else if (match.step() == RouteMatch::Step::Run) {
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
    boost::beast::buffers_suffix<std::array<asio::const_buffer, 2> > rest(pieces);
    const std::size_t answer_bytes = boost::beast::buffer_bytes(rest);
    const auto progress = [&log_reader, answer_bytes](std::size_t left) {
      if (log_reader) log_reader->progressed(answer_bytes - left);
    };
    const bool written = write_at_once(socket, rest, ec);
    progress(boost::beast::buffer_bytes(rest));
    if (!written) co_await write_rest(socket, rest, deadline, ec, progress);
    if (ec) co_return;
    if (!keep_alive) {
      co_await close_after_answer(socket, buffer, deadline, body_unread || response.close || framing_suspect, drained);
      co_return;
    }
    // A peer that pipelines keeps its next request waiting in our buffer: let the worker's other
    // connections have their turn before it, so that one peer's flood of requests cannot hold
    // back everyone else's answers. A peer that waits for each answer never gets here.
    if (buffer.size() != 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

// The same for a stream that nothing has read from or prepared: it is made non-blocking here.
template <typename Stream>
asio::awaitable<void> serve(Stream& socket, boost::beast::flat_buffer buffer, Hub& hub, ServeStart start = {}) {
  // (clang-tidy takes the coroutine's resumption for a second pass over the move.)
  Deadline<Stream> deadline(co_await asio::this_coro::executor, socket);  // NOLINT(bugprone-use-after-move)
  if (set_non_blocking(socket)) {
    co_await serve(socket, std::move(buffer), deadline, hub, start);
  } else {
    close_stream(socket);
  }
}

}  // namespace helper::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
