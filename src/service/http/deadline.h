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

// Arming and disarming happen around every request, so they touch no timer: they only note when
// the stream is due. One timer wait stays outstanding per connection; when it ends it closes the
// stream if the deadline has passed while armed, or waits again for the noted time. A timer
// cancelled and restarted per request would cost a timer-queue update and an extra completion
// on the connection's executor for each request.
template <typename Stream>
class Deadline {
 public:
  // The executor must be the one the connection's own work runs on (a context run by one thread,
  // or a strand), so that the close never runs in parallel with an operation on the stream.
  template <typename Executor>
  Deadline(const Executor& executor, Stream& stream) : state_(std::make_shared<State>(executor, stream)) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    state_->stream = nullptr;
    state_->timer.cancel();
  }

  void arm(std::chrono::steady_clock::duration after) {
    State& s = *state_;
    s.due = std::chrono::steady_clock::now() + after;
    s.armed = true;
    // An outstanding wait that ends no later than the new due time will look again then.
    if (s.waiting && s.wait_ends <= s.due) return;
    wait(state_);
  }

  void disarm() { state_->armed = false; }

 private:
  struct State {
    template <typename Executor>
    State(const Executor& executor, Stream& s) : timer(executor), stream(&s) {}
    boost::asio::steady_timer timer;
    Stream* stream;  // null once the Deadline is gone
    std::chrono::steady_clock::time_point due{};
    std::chrono::steady_clock::time_point wait_ends{};
    unsigned generation = 0;  // of the outstanding wait; older completions are stale
    bool armed = false;
    bool waiting = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    State& s = *state;
    s.waiting = true;
    s.wait_ends = s.due;
    const unsigned generation = ++s.generation;
    s.timer.expires_at(s.due);  // a wait still outstanding completes as cancelled, and stale
    s.timer.async_wait([state, generation](const boost::system::error_code& ec) {
      State& now = *state;
      if (ec || now.generation != generation || now.stream == nullptr) return;
      now.waiting = false;
      if (!now.armed) return;
      if (std::chrono::steady_clock::now() >= now.due) {
        close_stream(*now.stream);
      } else {
        wait(state);
      }
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace helper
