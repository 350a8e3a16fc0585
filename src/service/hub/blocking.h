#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "service/hub/routes.h"

namespace helper {

// Runs a route's handler. Handlers that wait on the hub run on a small pool of their own, so a
// stop waiting for a child never holds a thread that serves connections: other streams of the
// same HTTP/2 connection, and other connections, go on meanwhile.
boost::asio::awaitable<Response> run_route_async(Route route, StartParams params);

}  // namespace helper
