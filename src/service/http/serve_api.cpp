#include "service/http/serve_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>

#include "service/api/routes.h"
#include "service/http/deadline.h"
#include "service/http/http1_session.h"
#include "service/http/http2_session.h"
#include "service/http/limits.h"
#include "service/http/listener.h"
#include "service/http/runtime.h"


namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Errors that concern only the connection being accepted.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// Reads until the bytes either are the HTTP/2 preface or can no longer become it, then hands
// the connection to the matching protocol; an HTTP/1 session keeps the idle deadline started here.
asio::awaitable<void> serve_connection(tcp::socket socket, const RouteTable& routes) {
  boost::beast::flat_buffer buffer;
  {
    Deadline<tcp::socket> deadline(co_await asio::this_coro::executor, socket);
    deadline.arm(kIdleTimeout);
    for (;;) {
      const auto data = buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
        co_await serve_http1(socket, std::move(buffer), deadline, routes);
        co_return;
      }
      if (n == kH2Preface.size()) break;
      boost::system::error_code ec;
      const std::size_t got =
          co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(got);
    }
    deadline.disarm();
  }
  // The HTTP/2 connection keeps a deadline of its own, armed only while no stream is open.
  co_await serve_http2(std::move(socket), std::move(buffer), routes);
}

}  // namespace

asio::awaitable<void> serve_api() {
  Runtime& runtime = Runtime::current();
  const RouteTable& routes = process_routes();
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = open_listener(runtime.main_context());
  asio::steady_timer backoff(executor);

  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(runtime.next_worker_context(),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      // Out of descriptors or buffers: pause, so that we do not spin, and try again.
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    socket.local_endpoint(ec);
    if (ec) {
      co_return;  // the one way the loop ends
    }
    // The connection's task runs on the one thread of its worker's context: its completions never
    // run in parallel, and the idle deadline may close the socket from a handler of its own.
    const auto executor_of_connection = socket.get_executor();
    asio::co_spawn(executor_of_connection, serve_connection(std::move(socket), routes), asio::detached);
  }
}

}  // namespace helper
