#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace helper {

// Serves HTTP/1.0 and HTTP/1.1 on one connection until the peer closes it, it fails, or an
// answer requires closing it. `buffer` holds bytes already read from the connection.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer);

}  // namespace helper
