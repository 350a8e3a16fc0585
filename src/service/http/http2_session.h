#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/api/routes.h"
#include "service/http/connection_tenure.h"

namespace helper {

// Serves cleartext HTTP/2 (prior knowledge) on one connection. `buffer` holds the bytes already
// read, starting with the connection preface. nghttp2 does the framing, HPACK and flow control
// and enforces the protocol's rules; streams are answered independently, so a stream whose
// handler waits never holds up the others. The connection keeps `tenure` while it lives, which
// may be after this returns (what it still sends goes out first); its slot is idle while no
// stream is open, and asked to give way then, it ends with GOAWAY (NO_ERROR) and closes.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, boost::beast::flat_buffer buffer,
                                         Hub& hub, ConnectionTenure tenure);

}  // namespace helper
