#pragma once
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/awaitable.hpp>

#include "service/api/routes.h"

namespace helper {

// Runs a handler. Handlers that may block (they wait on the hub) run on a small pool of their
// own, so a stop waiting for a child never holds a thread that serves connections: other streams
// of the same HTTP/2 connection, and other connections, go on meanwhile.
boost::asio::awaitable<Response> run_handler(HandlerCall call);

}  // namespace helper
