#pragma once
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/api/routes.h"
#include "service/http/connection_slots.h"
#include "service/http/deadline.h"

namespace helper {

// Serves HTTP/1.0 and HTTP/1.1 on one connection until the peer closes it, it fails, or an
// answer requires closing it. `socket` is in non-blocking mode (set_non_blocking). `buffer` holds bytes already read
// from the connection, and `drained` tells whether that read took all the socket held; `idle` is the connection's idle
// deadline on `socket`, taken over from whoever read those bytes so that a connection needs one
// timer only. `head_due`, when that reader waited for its bytes, is when its wait ends: the first
// request head must be complete by then, not a full idle time after it. `slot` is the
// connection's, idle while it waits between requests (its way to give way is set).
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer buffer,
                                         bool drained, std::optional<std::chrono::steady_clock::time_point> head_due,
                                         Deadline<boost::asio::ip::tcp::socket>& idle, ConnectionSlots::Slot& slot,
                                         Hub& hub);

}  // namespace helper
