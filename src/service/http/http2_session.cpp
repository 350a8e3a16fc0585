#include "service/http/http2_session.h"

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>

#include "service/api/constants.h"
#include "service/http/blocking_pool.h"
#include "service/http/deadline.h"
#include "service/http/drain_then_close.h"
#include "service/http/h2_protocol.h"
#include "service/http/limits.h"
#include "service/http/log_answer.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// The connection's executor: its worker's context, run by one thread, so it serialises the
// connection's work like a strand would, without a strand's cost.
using Executor = tcp::socket::executor_type;

// Drives an H2Protocol over a socket. Everything runs on the connection's executor: the reader,
// the writer's completions, the alarm and the answers of handlers that ran elsewhere.
//
// One alarm times the connection, armed only while it waits for its peer: for a write to make
// progress (30 s), and for what the protocol waits for (next_due: a head or body that stops
// arriving, a window kept shut, no streams at all). While every open stream is being handled,
// nothing is timed.
//
// A session that ends (a GOAWAY of either side, a fatal error) is closed gracefully: what it
// still has to send goes out within the write deadline, then the connection stops sending and
// drains what the peer still sends, for at most kLingerTimeout, so that closing with unread
// input does not reset the connection under the GOAWAY before the peer has read it.
//
// No exception leaves this class into the runtime: its completion handlers and its coroutines
// catch, and end this connection alone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = H2Protocol::Clock;

  Connection(tcp::socket socket, Executor executor, Hub& hub, ConnectionTenure tenure)
      : end_notice_(std::move(tenure.end_notice)),
        socket_(std::move(socket)),
        executor_(std::move(executor)),
        slot_(std::move(tenure.slot)),
        alarm_(executor_, [this] { on_alarm(); }),
        protocol_(hub, H2Protocol::Hooks{
                           .defer =
                               [this](std::int32_t id, std::weak_ptr<const HandlerCall> call) {
                                 asio::co_spawn(executor_, answer_later(weak_from_this(), id, std::move(call)),
                                                asio::detached);
                               },
                           .log_reader = [this] { return log_reader(); },
                           .wait_for_room =
                               [this](std::int32_t id, HandlerCall call, std::shared_ptr<LogReader> reader) {
                                 asio::co_spawn(
                                     executor_,
                                     answer_log_later(weak_from_this(), id, std::move(call), std::move(reader)),
                                     asio::detached);
                               },
                       }) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(boost::beast::flat_buffer buffer) {
    auto self = shared_from_this();
    try {
      // The slot lives as long as this object, so the way can refer to it.
      slot_.on_give_way(executor_, [this] { return give_way(); });
      if (!protocol_.start()) co_return;
      for (;;) {
        const auto data = buffer.data();
        // (Once the session has ended, as when it gave way, it takes nothing more.)
        if (!ending_ && !protocol_.receive(static_cast<const std::uint8_t*>(data.data()), data.size())) {
          ending_ = true;
        }
        buffer.consume(data.size());
        if (!ending_ && !protocol_.wants_read()) ending_ = true;
        flush();
        if (closed_ || ending_) break;
        boost::system::error_code ec;
        const std::size_t got =
            co_await socket_.async_read_some(buffer.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          close();
          co_return;
        }
        slot_.moved(got);
        buffer.commit(got);
      }
      // The session takes no more input; what the peer sends meanwhile is read and dropped until
      // the connection closes (a GOAWAY on its way out, then lingering).
      co_await drain();
    } catch (...) {
      close();
    }
  }

 private:
  // Runs a waiting handler away from the connection, then answers on the connection's executor.
  // The wait keeps neither the connection nor the call: a connection that ends meanwhile is gone,
  // with its slot and its streams, and a call whose stream is gone is dropped if it has not run.
  static asio::awaitable<void> answer_later(std::weak_ptr<Connection> connection, std::int32_t id,
                                            std::weak_ptr<const HandlerCall> call) {
    try {
      Response response = co_await run_handler(std::move(call));
      const std::shared_ptr<Connection> self = connection.lock();
      if (!self || self->closed_) co_return;
      self->protocol_.complete(id, std::move(response));
      self->flush();
    } catch (...) {
      if (const auto self = connection.lock()) self->close();
    }
  }

  // A log answer's reader: giving way closes this connection (its streams' texts go with it).
  std::shared_ptr<LogReader> log_reader() {
    return std::make_shared<ConnectionLogReader>(executor_, [weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->close();
    });
  }

  // Attempts a log answer again after pauses, on the connection's executor, until it answers.
  static asio::awaitable<void> answer_log_later(std::weak_ptr<Connection> connection, std::int32_t id, HandlerCall call,
                                                std::shared_ptr<LogReader> reader) {
    try {
      const std::function<bool()> wanted = [connection, id] {
        const std::shared_ptr<Connection> self = connection.lock();
        return self && !self->closed_ && self->protocol_.awaits_answer(id);
      };
      Response response = co_await answer_when_room(std::move(call), std::move(reader), wanted);
      const std::shared_ptr<Connection> self = connection.lock();
      if (!self || self->closed_) co_return;
      self->protocol_.complete(id, std::move(response));
      self->flush();
    } catch (...) {
      if (const auto self = connection.lock()) self->close();
    }
  }

  // Sends what the protocol has ready, unless a write is under way (its completion comes back
  // here), and times what the connection then waits for.
  void flush() {
    if (!writing_ && !closed_ && !lingering_) {
      out_.clear();
      written_ = 0;
      if (!failed_ && !protocol_.produce(out_, kH2OutputChunkBytes)) {
        // Whole frames made before the failure still go out; nothing more is asked of the session.
        ending_ = true;
        failed_ = true;
      }
      if (out_.empty()) {
        finish_if_done();
      } else {
        write_some();
      }
    }
    retime();
  }

  // Writes piece by piece, so that each piece the peer takes counts as progress.
  void write_some() {
    writing_ = true;
    write_progress_ = Clock::now();
    socket_.async_write_some(asio::buffer(out_.data() + written_, out_.size() - written_),
                             asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec,
                                                                                        std::size_t n) noexcept {
                               self->on_written(ec, n);
                             }));
  }

  void on_written(boost::system::error_code ec, std::size_t n) noexcept {
    try {
      writing_ = false;
      if (ec || closed_) {
        close();
        return;
      }
      written_ += n;
      slot_.moved(n);
      if (written_ < out_.size()) {
        write_some();
        retime();
      } else {
        flush();
      }
    } catch (...) {
      close();
    }
  }

  void retime() {
    note_idle();
    if (closed_ || lingering_) return;
    std::optional<Clock::time_point> due = protocol_.next_due();
    if (writing_ && (!due || write_progress_ + kWriteTimeout < *due)) due = write_progress_ + kWriteTimeout;
    if (gave_way_at_ && (!due || *gave_way_at_ + kLingerTimeout < *due)) due = *gave_way_at_ + kLingerTimeout;
    if (due) {
      alarm_.arm_at(*due);
    } else {
      alarm_.disarm();
    }
  }

  void on_alarm() noexcept {
    try {
      if (closed_) return;
      const Clock::time_point now = Clock::now();
      if (lingering_) {
        if (now >= linger_until_) close();
        return;
      }
      // Given way, it has what a lingering close has to be gone, GOAWAY included: a peer too slow
      // to take in its GOAWAY holds no socket outside the cap for longer.
      if ((writing_ && now >= write_progress_ + kWriteTimeout) ||
          (gave_way_at_ && now >= *gave_way_at_ + kLingerTimeout) || !protocol_.expire(now)) {
        close();
        return;
      }
      // Without streams for too long: the session has ended with GOAWAY, which goes out before the
      // graceful close.
      if (protocol_.ended()) ending_ = true;
      flush();  // sends the resets expire queued, and arms the alarm again
    } catch (...) {
      close();
    }
  }

  // Everything that had to go out has: an ended session now lingers, then closes.
  void finish_if_done() {
    if (closed_ || writing_ || lingering_) return;
    if (!failed_ && !protocol_.finished() && !(ending_ && !protocol_.wants_write())) return;
    if (peer_done_) {
      close();
      return;
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    lingering_ = true;
    linger_until_ = Clock::now() + kLingerTimeout;
    alarm_.arm_at(linger_until_);
  }

  // Reads and drops the peer's input once the session takes none, up to as much as a start body:
  // until the peer closes its side, the linger ends or the connection closes for another reason.
  asio::awaitable<void> drain() {
    co_await drain_then_close(
        socket_, [this] { return closed_; },
        [this] {
          peer_done_ = true;
          // Still writing: the write's end closes it (finish_if_done sees the peer gone).
          if (!writing_) close();
        });
  }

  // Idle: no stream open and nothing being sent, so the connection may be asked to give way.
  // Otherwise its slot judges its peer's progress (every byte read or written) while no handler
  // runs; while one does, it is not asked.
  void note_idle() noexcept {
    const bool idle = !closed_ && !ending_ && !writing_ && protocol_.idle();
    if (idle != idle_) {
      idle_ = idle;
      if (idle) {
        slot_.idle();
      } else {
        slot_.busy();
      }
    }
    if (!idle) slot_.begin(protocol_.handling() ? Activity::Handling : Activity::Receiving);
  }

  // Asked by the accept loop, for a peer that waits for a slot, while the connection is idle or
  // its peer too slow: ends the session with GOAWAY (NO_ERROR) and gives the slot back at once,
  // since the connection will serve nothing more. Idle, every stream the peer opened has been
  // answered, and input that has come meanwhile keeps the connection: it stays. Slow, the GOAWAY
  // names the last stream whose request reached its route, so the peer knows that the streams it
  // still sends (a body a byte at a time) were not processed. It then closes as every ended
  // session does, within kLingerTimeout of now for the GOAWAY to go out and as long again to
  // linger: the GOAWAY goes out, our side shuts, and what the peer still sends is drained until
  // it closes or the linger ends (so a stream it opens meanwhile meets the GOAWAY, never a
  // reset). A connection whose handler runs stays.
  bool give_way() noexcept {
    try {
      if (closed_) return false;
      if (idle_) {
        boost::system::error_code ec;
        if (socket_.available(ec) != 0 || ec) {
          idle_ = false;  // listed again at the next change of state
          return false;
        }
        if (!protocol_.end_idle()) {
          close();
          return true;
        }
      } else {
        if (protocol_.handling()) return false;
        if (!protocol_.end_slow()) {
          close();
          return true;
        }
      }
      ending_ = true;
      gave_way_at_ = Clock::now();
      slot_ = ConnectionSlots::Slot{};  // lingering holds a socket and a drain, not a place
      flush();
    } catch (...) {
      close();
    }
    return true;
  }

  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    alarm_.disarm();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    close_stream(socket_);  // a send still pending ends with it
  }

  // First: the host hears of the end last, once the socket is closed.
  ConnectionEndNotice end_notice_;
  tcp::socket socket_;
  Executor executor_;
  ConnectionSlots::Slot slot_;
  Alarm alarm_;
  H2Protocol protocol_;
  std::string out_;
  std::size_t written_ = 0;             // of out_
  Clock::time_point write_progress_{};  // when the write under way started or last moved
  bool writing_ = false;
  bool closed_ = false;
  bool ending_ = false;                           // the session takes no more input (ended, or failed)
  bool failed_ = false;                           // the session failed: nothing more is asked of it
  bool peer_done_ = false;                        // the peer closed its side, or drained input ran over its bound
  bool lingering_ = false;                        // all sent and our side shut: waiting for the peer's close
  bool idle_ = false;                             // listed idle in slot_
  std::optional<Clock::time_point> gave_way_at_;  // when it was asked and gave way
  Clock::time_point linger_until_{};
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, boost::beast::flat_buffer buffer, Hub& hub,
                                  ConnectionTenure tenure) {
  Executor executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), executor, hub, std::move(tenure));
  co_await asio::co_spawn(executor, connection->run(std::move(buffer)), asio::use_awaitable);
}

}  // namespace helper
