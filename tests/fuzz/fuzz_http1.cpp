// HTTP/1 request path: arbitrary bytes from a peer in, responses out, no sockets.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

namespace helper {
// The harness gives the session every byte and the peer's end before it starts: a read takes what
// is there or finds the end, and a write goes into the peer's buffer. The stream never blocks.
inline bool set_non_blocking(boost::beast::test::stream& /*stream*/) { return true; }
inline void close_stream(boost::beast::test::stream& stream) { stream.close(); }
// It has sent everything at once, and reads every answer.
inline bool peer_gone(boost::beast::test::stream& /*stream*/) { return false; }
inline bool shutdown_send(boost::beast::test::stream& stream) {
  stream.close_remote();
  return true;
}
}  // namespace helper

#include "fuzz_hub.h"
#include "service/http/body_budget.h"
#include "service/http/http1_serve.h"

namespace {

// Takes one response off the front of `out`: a status line, header fields of which exactly one
// content-length (none for 100 Continue), the empty line and that many bytes of body. An answer
// to HEAD carries the length of its body but not the body; it is told apart by what follows: the
// next response, or nothing.
bool take_response(std::string_view& out) {
  const std::size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string_view head = out.substr(0, head_end + 2);
  out.remove_prefix(head_end + 4);
  if (head.size() < 14 || (head.substr(0, 9) != "HTTP/1.1 " && head.substr(0, 9) != "HTTP/1.0 ")) return false;
  unsigned status = 0;
  if (std::from_chars(head.data() + 9, head.data() + 12, status).ptr != head.data() + 12) return false;
  if (status == 100) return head == "HTTP/1.1 100 Continue\r\n";
  std::optional<std::size_t> length;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    const std::size_t colon = field.find(": ");
    if (colon == std::string_view::npos || colon == 0) return false;
    if (field.substr(0, colon) == "content-length") {
      std::size_t n = 0;
      const std::string_view value = field.substr(colon + 2);
      if (length || std::from_chars(value.data(), value.data() + value.size(), n).ptr != value.data() + value.size()) {
        return false;
      }
      length = n;
    }
  }
  if (!length) return false;
  // HEAD is refused (405, or 403 from a web page) and its answer has no body.
  const bool next_is_response = out.empty() || out.substr(0, 7) == "HTTP/1.";
  if ((status == 405 || status == 403) && *length != 0 && next_is_response) return true;
  if (out.size() < *length) return false;
  out.remove_prefix(*length);
  return true;
}

bool whole_responses(std::string_view out) {
  while (!out.empty()) {
    if (!take_response(out)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context context;
  boost::beast::test::stream server(context);
  boost::beast::test::stream client(context);
  server.connect(client);
  server.append(std::string_view(reinterpret_cast<const char*>(data), size));
  client.close();  // the peer has said everything it will say
  bool finished = false;
  boost::asio::co_spawn(context, helper::http1::serve(server, helper::fuzz::hub()),
                        [&finished](const std::exception_ptr&) { finished = true; });
  context.run_for(std::chrono::seconds(5));

  // Every byte and the peer's end are there from the start: nothing the session does waits for
  // the peer, so it ends well within the time. One that is still going hangs on some input.
  if (!finished) {
    std::fputs("the HTTP/1 session did not finish within 5 s\n", stderr);
    std::abort();
  }

  // Whatever went out is a sequence of whole HTTP/1.x responses.
  if (!whole_responses(client.str())) std::abort();
  // Whatever the session held of the shared body allowance, it gave back.
  if (helper::request_body_budget().in_use() != 0) {
    std::fputs("the HTTP/1 session ended holding part of the body allowance\n", stderr);
    std::abort();
  }
  return 0;
}
