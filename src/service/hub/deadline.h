#pragma once
// Closes a connection when it has waited too long for its peer. Armed only while the connection
// waits for a request (or part of one), never while a request is being handled.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace helper {

// What the sessions need of a stream beyond reading and writing; overloaded for other streams.
inline void close_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}
inline bool shutdown_send(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

template <typename Stream>
class Deadline {
 public:
  // The executor must be the one the connection's own work runs on (its strand), so that the
  // close never runs in parallel with an operation on the stream.
  template <typename Executor>
  Deadline(const Executor& executor, Stream& stream)
      : timer_(executor), state_(std::make_shared<State>(State{&stream, 0})) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    state_->stream = nullptr;
    timer_.cancel();
  }

  void arm(std::chrono::steady_clock::duration after) {
    const unsigned generation = ++state_->generation;
    timer_.expires_after(after);
    timer_.async_wait([state = state_, generation](const boost::system::error_code& ec) {
      if (!ec && state->stream != nullptr && state->generation == generation) close_stream(*state->stream);
    });
  }

  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    Stream* stream;
    unsigned generation;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace helper
