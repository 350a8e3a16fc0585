#include "service/http/http1_session.h"

#include "service/http/drain_then_close.h"
#include "service/http/http1_serve.h"
#include "service/http/limits.h"

namespace helper {

boost::asio::awaitable<void> serve_http1(http1::Connection<boost::asio::ip::tcp::socket>& connection, Hub& hub) {
  co_await http1::serve(connection, hub);
}

boost::asio::awaitable<void> drain_http1_then_close(http1::Connection<boost::asio::ip::tcp::socket>& connection) {
  // The deadline ends the drain: see http1::linger_close, which also shuts our side first.
  connection.deadline.arm(kLingerTimeout);
  co_await drain_then_close(
      connection.socket, [] { return false; },
      [&connection] {
        connection.deadline.disarm();
        close_stream(connection.socket);
      });
}

}  // namespace helper
