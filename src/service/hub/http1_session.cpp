/*
 * Serves HTTP/1 on a TCP socket by awaiting `http1::serve`.
 */
#include "service/hub/http1_session.h"

#include "service/hub/http1_session_impl.h"

namespace helper {

// The coroutine frame holds only references to `socket` and `idle`, so both must outlive it.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer buffer,
                                         Deadline<boost::asio::ip::tcp::socket>& idle) {
  co_await http1::serve(socket, std::move(buffer), idle);
}

}  // namespace helper
