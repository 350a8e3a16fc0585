#pragma once
// The listening socket on 127.0.0.1:47890.
#include "service/http/asio_coroutines.h"  // first: it configures Asio

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace helper {

// Creates, binds and opens the listener, never inherited by a child; any failure is fatal for
// the service: its text goes to standard error and the process ends (listener_failure.h).
boost::asio::ip::tcp::acceptor open_listener(boost::asio::io_context& context);

#ifndef _WIN32
// Every worker takes the connections it serves from the one listening socket: each waits on a
// descriptor of its own, because a descriptor is registered with one reactor only. The socket
// stays one socket, so a second service still finds the port taken, and closing every
// descriptor closes it.

// Another descriptor of `listener`'s socket, registered with `context`; close-on-exec. A failure
// is a listener set-up failure, fatal like those of open_listener.
boost::asio::ip::tcp::acceptor share_listener(boost::asio::ip::tcp::acceptor& listener,
                                              boost::asio::io_context& context);

// Sets TCP_NODELAY on the listening socket. Linux copies it to every connection accepted from
// that socket, which then needs no call of its own. False when the option could not be set.
bool pass_no_delay_to_accepted(boost::asio::ip::tcp::acceptor& listener);

// Takes one connection already waiting on `listener`, without waiting for one, as a socket of
// the listener's context: non-blocking and close-on-exec from the start, ready for asynchronous
// operations. When none is waiting, `ec` is would_block; other errors are accept's own.
boost::asio::ip::tcp::socket accept_pending(boost::asio::ip::tcp::acceptor& listener, boost::system::error_code& ec);
#endif

}  // namespace helper
