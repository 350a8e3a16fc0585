#include "service/http/http1_session.h"

#include "service/http/http1_serve.h"

namespace helper {

boost::asio::awaitable<void> serve_http1(http1::Connection<boost::asio::ip::tcp::socket>& connection, Hub& hub) {
  co_await http1::serve(connection, hub);
}

}  // namespace helper
