#pragma once
// The control API's serving loop on 127.0.0.1:47890.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "service/api/routes.h"

namespace helper {

// Opens the listener and serves the routes over `hub` for the life of the process. Must run
// as (part of) the task given to Runtime::block_on. A listener set-up failure writes its text to
// standard error and ends the process with kListenerFailureExitCode; the loop completes only when
// the local address of a just-accepted connection cannot be read.
boost::asio::awaitable<void> serve_api(Hub& hub);

}  // namespace helper
