#include "service/http/http2_session.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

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
// the writer's completions and the answers of handlers that ran elsewhere.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Executor executor, const RouteTable& routes)
      : socket_(std::move(socket)),
        executor_(std::move(executor)),
        idle_(executor_, socket_),
        protocol_(routes, H2Protocol::Hooks{
            [this](std::int32_t id, HandlerCall call) {
              asio::co_spawn(executor_, answer_later(shared_from_this(), id, std::move(call)), asio::detached);
            },
            [this](bool idle) {
              if (idle) {
                idle_.arm(kIdleTimeout);
              } else {
                idle_.disarm();
              }
            }}) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  asio::awaitable<void> run(boost::beast::flat_buffer buffer) {
    auto self = shared_from_this();
    if (!protocol_.start()) co_return;
    idle_.arm(kIdleTimeout);  // until the first stream opens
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
  }

 private:
  // Runs a waiting handler away from the connection, then answers on the connection's executor.
  static asio::awaitable<void> answer_later(std::shared_ptr<Connection> self, std::int32_t id, HandlerCall call) {
    Response response = co_await run_handler(std::move(call));
    if (self->closed_) co_return;
    self->protocol_.complete(id, std::move(response));
    self->flush();
  }

  void flush() {
    if (writing_ || closed_) return;
    out_.clear();
    if (!protocol_.produce(out_, 65536)) {
      close();
      return;
    }
    if (out_.empty()) {
      finish_if_done();
      return;
    }
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(out_),
        asio::bind_executor(executor_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          if (ec) {
            self->close();
            return;
          }
          self->flush();
        }));
  }

  void finish_if_done() {
    if (!closed_ && !writing_ && protocol_.finished()) close();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  tcp::socket socket_;
  Executor executor_;
  Deadline<tcp::socket> idle_;  // armed while no stream is open
  H2Protocol protocol_;
  std::string out_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, boost::beast::flat_buffer buffer, const RouteTable& routes) {
  Executor executor = socket.get_executor();
  auto connection = std::make_shared<Connection>(std::move(socket), executor, routes);
  co_await asio::co_spawn(executor, connection->run(std::move(buffer)), asio::use_awaitable);
}

}  // namespace helper
