#pragma once
// The listening socket on 127.0.0.1:47890.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace helper {

// Creates, binds and opens the listener, never inherited by a child; any failure is fatal for
// the service: its text goes to standard error and the process ends (listener_failure.h).
boost::asio::ip::tcp::acceptor open_listener(boost::asio::io_context& context);

}  // namespace helper
