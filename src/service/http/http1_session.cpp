#include "service/http/http1_session.h"

#include "service/http/http1_session_impl.h"

namespace helper {

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer buffer,
                                         bool drained, std::optional<std::chrono::steady_clock::time_point> head_due,
                                         Deadline<boost::asio::ip::tcp::socket>& idle, ConnectionSlots::Slot& slot,
                                         Hub& hub) {
  co_await http1::serve(socket, std::move(buffer), idle, hub, http1::ServeStart{drained, head_due, nullptr, &slot});
}

}  // namespace helper
