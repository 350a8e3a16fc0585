#pragma once
// The read side of an HTTP/1 connection: request heads, read as they come and bounded as
// received; the bounds of a chunked body's framing; start bodies, charged to the body budget as
// they arrive and handed to the route.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/constants.h"
#include "service/api/routes.h"
#include "service/http/http1_connection.h"
#include "service/http/http1_session_body.h"
#include "service/http/http1_write.h"
#include "service/http/limits.h"
#include "service/http/read_or_wait.h"

// GCC 12 at -O3 takes the deallocation of these coroutines' frames for a mismatch: see
// http1_serve.h.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace helper::http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;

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

// How much one read may add to `buffer`: what its free capacity allows, within bounds.
inline std::size_t read_size(const boost::beast::flat_buffer& buffer) {
  constexpr std::size_t kMinRead = 512;
  constexpr std::size_t kMaxRead = 65536;
  const std::size_t room = std::min(kMaxRead, buffer.capacity() - buffer.size());
  return std::min(buffer.max_size() - buffer.size(), std::max(kMinRead, room));
}

// Reads until `parser` has a whole request head and returns the head's size, with the errors
// Beast's async_read_header gives (end_of_stream when the peer closed before a request,
// partial_message inside one). Written out because it runs for every request: one awaited read
// per refill, none of the composed operations' intermediate handlers and work tracking. Each read
// is tried at once unless the last one emptied the socket, and the deadline bounds the whole head
// from the first wait for it on (see read_or_wait).
//
// The head's size is its bytes as received, from the request line's first through the empty line
// that ends it; past kMaxRequestHeadBytes the head fails with header_limit as soon as that many
// are buffered, complete or not. (Beast's own limit, set to the same number, counts the request
// line and the fields apart, so it would let the whole head be larger.)
//
// While it waits with nothing of the head yet, the connection is idle in its slot (when it has
// one), and may be asked to give way.
template <typename Stream>
asio::awaitable<std::size_t> read_head(Connection<Stream>& c, http::request_parser<http::empty_body>& parser,
                                       boost::system::error_code& ec) {
  boost::beast::flat_buffer& buffer = c.buffer;
  std::size_t head_bytes = 0;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      head_bytes += used;
      if (!ec && parser.is_header_done()) {
        if (head_bytes > kMaxRequestHeadBytes) ec = http::error::header_limit;
        co_return head_bytes;
      }
      if (ec && ec != http::error::need_more) co_return head_bytes;
      ec = {};
      // The head is not complete: every byte buffered is part of it.
      if (head_bytes + buffer.size() > kMaxRequestHeadBytes) {
        ec = http::error::header_limit;
        co_return head_bytes;
      }
      if (used != 0 && buffer.size() != 0) continue;  // progress: parse the rest before reading
      if (buffer.size() >= buffer.max_size()) {
        ec = http::error::buffer_overflow;
        co_return head_bytes;
      }
    }
    const bool idle = head_bytes == 0 && buffer.size() == 0;
    co_await read_or_wait(c, read_size(buffer), idle, ec);
    if (ec == asio::error::eof) {
      if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;  // the head is never complete at the end
      } else {
        ec = http::error::end_of_stream;
      }
      co_return head_bytes;
    }
    if (ec) co_return head_bytes;
  }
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
asio::awaitable<void> read_body(Connection<Stream>& c, http::request_parser<BudgetedBody>& parser, ChunkBounds& bounds,
                                boost::system::error_code& ec) {
  boost::beast::flat_buffer& buffer = c.buffer;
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
    if (c.gave_way) {
      ec = asio::error::operation_aborted;
      co_return;
    }
    c.deadline.arm(kIdleTimeout);
    const auto space = buffer.prepare(read_size(buffer));
    const std::size_t got = co_await c.socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
    c.deadline.disarm();
    buffer.commit(got);
    c.drained = got < space.size();
    c.moved(got);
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
// The body's bytes are charged to the connection's body budget as they arrive; the charge passes
// to the parameters read from them, and with those to the handler's call, until it has ended. `head_bytes`: the size
// of the request's head, which its trailer counts toward.
template <typename Stream>
asio::awaitable<BodyRead> read_start_body(Connection<Stream>& c, http::request_parser<http::empty_body>& parser,
                                          std::size_t head_bytes, RouteMatch& match) {
  const bool send_continue = expects_continue(parser.get()) && parser.get().version() != 10;
  http::request_parser<BudgetedBody> body_parser{std::move(parser), c.body_budget};
  body_parser.body_limit(kMaxStartBodyBytes);
  ChunkBounds bounds(head_bytes);
  body_parser.on_chunk_header(bounds);
  boost::system::error_code ec;
  if (send_continue && !body_parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await write_all(c, asio::buffer(kContinue), ec);
    if (ec) co_return BodyRead::Gone;
  }
  co_await read_body(c, body_parser, bounds, ec);
  if (bounds.overrun) {
    co_await refuse_unparsable(c, *bounds.overrun);
    co_return BodyRead::Gone;
  }
  if (ec == budget_spent()) co_return BodyRead::Busy;
  if (ec) {
    match.body_failed(BodyFailure{ec == http::error::body_limit, describe_body_error(ec)});
    co_return BodyRead::Failed;
  }
  auto& body = body_parser.get().body();
  match.body_received(body.view(), body.take_charge());
  co_return BodyRead::Whole;
}

}  // namespace helper::http1

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
