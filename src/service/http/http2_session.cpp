#include "service/http/http2_session.h"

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
#include "service/http/h2_protocol.h"
#include "service/http/limits.h"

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
// No exception leaves this class into the runtime: its completion handlers and its coroutines
// catch, and end this connection alone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = H2Protocol::Clock;

  Connection(tcp::socket socket, Executor executor, Hub& hub)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        alarm_(executor_, [this] { on_alarm(); }),
        protocol_(hub, H2Protocol::Hooks{[this](std::int32_t id, HandlerCall call) {
                    asio::co_spawn(executor_, answer_later(shared_from_this(), id, std::move(call)), asio::detached);
                  }}) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(boost::beast::flat_buffer buffer) {
    auto self = shared_from_this();
    try {
      if (!protocol_.start()) co_return;
      for (;;) {
        const auto data = buffer.data();
        if (!protocol_.receive(static_cast<const std::uint8_t*>(data.data()), data.size())) {
          close();
          co_return;
        }
        buffer.consume(data.size());
        flush();
        // Without further reads wanted, a GOAWAY may still be on its way out: flush ends it.
        if (closed_ || !protocol_.wants_read()) break;
        boost::system::error_code ec;
        const std::size_t got =
            co_await socket_.async_read_some(buffer.prepare(16384), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          close();
          co_return;
        }
        buffer.commit(got);
      }
      finish_if_done();
    } catch (...) {
      close();
    }
  }

 private:
  // Runs a waiting handler away from the connection, then answers on the connection's executor.
  static asio::awaitable<void> answer_later(std::shared_ptr<Connection> self, std::int32_t id, HandlerCall call) {
    try {
      Response response = co_await run_handler(std::move(call));
      if (self->closed_) co_return;
      self->protocol_.complete(id, std::move(response));
      self->flush();
    } catch (...) {
      self->close();
    }
  }

  // Sends what the protocol has ready, unless a write is under way (its completion comes back
  // here), and times what the connection then waits for.
  void flush() {
    if (!writing_ && !closed_) {
      out_.clear();
      written_ = 0;
      if (!protocol_.produce(out_, 65536)) {
        close();
        return;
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
    if (closed_) return;
    std::optional<Clock::time_point> due = protocol_.next_due();
    if (writing_ && (!due || write_progress_ + kWriteTimeout < *due)) due = write_progress_ + kWriteTimeout;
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
      if ((writing_ && now >= write_progress_ + kWriteTimeout) || !protocol_.expire(now)) {
        close();
        return;
      }
      flush();  // sends the resets expire queued, and arms the alarm again
    } catch (...) {
      close();
    }
  }

  void finish_if_done() {
    if (!closed_ && !writing_ && protocol_.finished()) close();
  }

  void close() noexcept {
    if (closed_) return;
    closed_ = true;
    alarm_.disarm();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  Executor executor_;
  Alarm alarm_;
  H2Protocol protocol_;
  std::string out_;
  std::size_t written_ = 0;             // of out_
  Clock::time_point write_progress_{};  // when the write under way started or last moved
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, boost::beast::flat_buffer buffer, Hub& hub) {
  Executor executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), executor, hub);
  co_await asio::co_spawn(executor, connection->run(std::move(buffer)), asio::use_awaitable);
}

}  // namespace helper
