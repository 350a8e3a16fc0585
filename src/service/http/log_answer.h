#pragma once
// The log's answers on a connection: a reader that closes the answer's connection when the log
// needs the room its text takes, and the wait for that room between attempts.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "service/api/routes.h"

namespace helper {

// A reader whose give_way closes the answer's connection. The log asks from whatever thread
// needs the room; the close runs on the connection's own executor, and only while the reader is
// still alive: the answer is then still under way, and the connection that carries it too.
class ConnectionLogReader final : public LogReader {
 public:
  ConnectionLogReader(boost::asio::any_io_executor executor, std::function<void()> close)
      : executor_(std::move(executor)), close_(std::move(close)) {}

  void give_way() noexcept override {
    try {
      boost::asio::post(executor_, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) static_cast<const ConnectionLogReader&>(*self).close_();
      });
    } catch (...) {
      // No memory for the close: the answer keeps its text until its write deadline.
    }
  }

 private:
  boost::asio::any_io_executor executor_;
  std::function<void()> close_;
};

// Answers a route that may wait for room (HandlerCall::waits_for_room): attempts at once, then
// after each pause of kLogRoomRetry on a timer of the connection's executor, never blocking its
// thread, until an attempt answers; the one made kLogRoomWait after the first is the last. A wait
// whose request is no longer `wanted` (its stream reset, its peer or connection gone) ends after
// its pause with busy_refusal(), which nobody receives: a peer that asks and goes at once leaves
// no retries behind.
inline boost::asio::awaitable<Response> answer_when_room(HandlerCall call, std::shared_ptr<LogReader> reader,
                                                         const std::function<bool()>& wanted) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point first = Clock::now();
  std::optional<asio::steady_timer> pause;
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::optional<Response> response = call.attempt(reader, now, now - first >= kLogRoomWait);
    if (response) co_return std::move(*response);
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(kLogRoomRetry);
    boost::system::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!wanted()) co_return busy_refusal();
  }
}

}  // namespace helper
