#pragma once
// Timers of a connection: an Alarm calls back when a due time has passed; a Deadline closes its
// stream then. Armed only while the connection waits for its peer (a request, a part of one, a
// write's progress), never while a request is being handled, so idle services see no wake-ups.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace helper {

// What the sessions need of a stream beyond reading and writing; overloaded for other streams.
//
// The sessions try a read or a write at once before they wait (read_some, write_some), which
// must then take what the stream has or has room for and never block: a socket is put in
// non-blocking mode for it, where an attempt that cannot proceed fails with would_block. False
// when that fails: the connection cannot be served.
inline bool set_non_blocking(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}
// Operations still pending on the socket are cancelled before it closes: they complete
// (operation_aborted) and the coroutines waiting on them end, letting go of what they hold (a log
// answer's text that a newer version needs the room of). Windows' closesocket cancels them
// itself; Wine's leaves an overlapped send pending for good (tests/tools/socket_close_probe.cpp),
// so the cancel is asked for on every system.
inline void close_stream(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.cancel(ignored);
  socket.close(ignored);
}
// Whether the peer has closed or broken the connection (or it was closed here), seen without
// waiting and without taking anything from the socket: a look at its next byte.
inline bool peer_gone(boost::asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return true;
  char next = 0;
  boost::system::error_code ec;
  const std::size_t got = socket.receive(boost::asio::buffer(&next, 1), boost::asio::ip::tcp::socket::message_peek, ec);
  if (ec == boost::asio::error::would_block) return false;  // nothing sent, nothing ended
  return ec || got == 0;                                    // the end of the stream, or a failure
}
inline bool shutdown_send(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

// Arming and disarming happen around every request, so they touch no timer: they only note when
// the connection is due. One timer wait stays outstanding per connection; when it ends it calls
// back if the due time has passed while armed, or waits again for the noted time. A timer
// cancelled and restarted per request would cost a timer-queue update and an extra completion
// on the connection's executor for each request.
//
// The callback must not throw; should it, or should a new wait fail (an allocation), the
// exception stops here: it never leaves the timer's handler into the runtime. A wait that cannot
// be made counts as due, so the connection is not left untimed.
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  // The executor must be the one the connection's own work runs on (a context run by one thread,
  // or a strand), so that the callback never runs in parallel with the connection's work.
  // The timer and its state are made at the first arming: a connection served without waiting
  // for its peer never needs them.
  template <typename Executor>
  Alarm(const Executor& executor, std::function<void()> on_due) : executor_(executor), on_due_(std::move(on_due)) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  ~Alarm() {
    if (!state_) return;
    state_->on_due = nullptr;  // a completion already queued finds nothing to call
    try {
      state_->timer.cancel();  // the outstanding wait ends now, not when it was due
    } catch (...) {
      // It then ends when due, finding nothing to call.
    }
  }

  void arm(Clock::duration after) { arm_at(Clock::now() + after); }

  void arm_at(Clock::time_point due) {
    if (!state_) state_ = std::make_shared<State>(executor_, on_due_);
    State& s = *state_;
    s.due = due;
    s.armed = true;
    // An outstanding wait that ends no later than the new due time will look again then.
    if (s.waiting && s.wait_ends <= s.due) return;
    wait(state_);
  }

  void disarm() {
    if (state_) state_->armed = false;
  }

 private:
  // The waits outstanding on one I/O context. When the last one ends, the context's timer may be
  // left set for the time that wait was due: the reactor does not reset its timer when a wait is
  // cancelled, so an idle service would wake up once per worker, up to 30 s after its last
  // connection. Starting and cancelling a wait without end makes the reactor set its timer
  // afresh, to its own longest pause.
  class OutstandingWaits : public boost::asio::execution_context::service {
   public:
    static inline boost::asio::execution_context::id id;
    explicit OutstandingWaits(boost::asio::execution_context& context) : service(context) {}

    void started() { ++count_; }
    void ended(boost::asio::steady_timer& timer) noexcept {
      if (--count_ != 0) return;
      try {
        boost::asio::steady_timer reset(timer.get_executor());
        reset.expires_at(Clock::time_point::max());
        reset.async_wait([](const boost::system::error_code&) noexcept {});
        reset.cancel();
      } catch (...) {
        // The one wake-up it would have spared comes.
      }
    }

   private:
    void shutdown() override {}
    std::size_t count_ = 0;  // touched by the context's own thread only
  };

  struct State {
    template <typename Executor>
    // Takes `callback` only once nothing else can fail, so a failed arming can be tried again.
    State(const Executor& executor, std::function<void()>& callback)
        : timer(executor),
          waits(boost::asio::use_service<OutstandingWaits>(
              boost::asio::query(timer.get_executor(), boost::asio::execution::context))),
          on_due(std::move(callback)) {}
    boost::asio::steady_timer timer;
    OutstandingWaits& waits;       // of the timer's context
    std::function<void()> on_due;  // empty once the Alarm is gone
    Clock::time_point due{};
    Clock::time_point wait_ends{};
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
    OutstandingWaits& waits = s.waits;
    s.timer.async_wait([state, generation, &waits](const boost::system::error_code& ec) noexcept {
      State& now = *state;
      // Counted out last, after a wait this handler may start again.
      struct Ended {
        OutstandingWaits& waits;
        boost::asio::steady_timer& timer;
        ~Ended() { waits.ended(timer); }
      } ended{waits, now.timer};
      if (ec || now.generation != generation || !now.on_due) return;
      now.waiting = false;
      if (!now.armed) return;
      bool due = Clock::now() >= now.due;
      if (!due) {
        try {
          wait(state);
        } catch (...) {
          now.waiting = false;
          due = true;  // a wait that cannot be made counts as due
        }
      }
      if (due) {
        now.armed = false;
        try {
          now.on_due();
        } catch (...) {
        }
      }
    });
    waits.started();  // once the wait is there: a wait that could not be made is not counted
  }

  boost::asio::any_io_executor executor_;
  std::function<void()> on_due_;  // moved into the state when it is made
  std::shared_ptr<State> state_;
};

// Closes a stream when it has waited too long for its peer.
template <typename Stream>
class Deadline {
 public:
  template <typename Executor>
  Deadline(const Executor& executor, Stream& stream) : alarm_(executor, [s = &stream] { close_stream(*s); }) {}

  void arm(std::chrono::steady_clock::duration after) { alarm_.arm(after); }
  void arm_at(std::chrono::steady_clock::time_point due) { alarm_.arm_at(due); }
  void disarm() { alarm_.disarm(); }

 private:
  Alarm alarm_;
};

}  // namespace helper
