#pragma once
// The service's HTTP/1 session: the serve loop over a TCP socket, compiled once here.
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "service/api/routes.h"
#include "service/http/http1_connection.h"

namespace helper {

// Serves HTTP/1.0 and HTTP/1.1 on one connection until the peer closes it, it fails, or an
// answer requires closing it. The connection's socket is in non-blocking mode
// (set_non_blocking); its state is as the reader that told the protocol left it: the bytes it
// read, whether that read took all the socket held, its deadline (a connection needs one timer
// only) and, when it waited for those bytes, when that wait ends (the first request head must be
// complete by then, not a full idle time after it). Its slot, when set, is idle while it waits
// between requests (its way to give way is set).
boost::asio::awaitable<void> serve_http1(http1::Connection<boost::asio::ip::tcp::socket>& connection, Hub& hub);

// Closes a connection whose sending side has been shut (it gave way) without a reset: what the
// peer still sends is drained, for at most kLingerTimeout, then the socket closes.
boost::asio::awaitable<void> drain_http1_then_close(http1::Connection<boost::asio::ip::tcp::socket>& connection);

}  // namespace helper
