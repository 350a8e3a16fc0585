// The HTTP/1 session over real loopback sockets, driven step by step on the test's own thread.
#include "service/http/asio_coroutines.h"  // first: it configures Asio

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/http/http1_session_impl.h"
#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The socket lives in this coroutine's frame, as in the service: it is gone once serve returns.
asio::awaitable<void> serve_owned(tcp::socket socket) {
  co_await http1::serve(socket, boost::beast::flat_buffer{}, test::offline_routes());
}

// Runs ready handlers until the client has read everything the server sends before shutting
// down its sending side; returns what it read.
std::string read_until_server_shutdown(asio::io_context& io, tcp::socket& client) {
  client.non_blocking(true);
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    io.poll();
    std::array<char, 4096> chunk;
    boost::system::error_code ec;
    const std::size_t n = client.read_some(asio::buffer(chunk), ec);
    received.append(chunk.data(), n);
    if (ec == asio::error::eof) return received;
    if (ec && ec != asio::error::would_block) break;
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the server did not shut down its side; got " << received;
  return received;
}

// After a refused request the server lingers, draining what the peer still sends. When the
// peer's close and the end of the lingering time become ready in the same pass of the event
// loop, the drain ends the connection's task first; the timer's completion, already queued,
// must not touch the socket that went with the task (AddressSanitizer reports it if it does).
TEST(Http1Session, LingerEndAndPeerCloseInOnePassTouchNothingFreed) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::co_spawn(io, serve_owned(acceptor.accept()), asio::detached);

  asio::write(client, asio::buffer(std::string_view("garbage\r\n\r\n")));
  const std::string answer = read_until_server_shutdown(io, client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;

  // Both events happen while nothing runs the loop; the next run finds them ready together.
  client.shutdown(tcp::socket::shutdown_send);
  std::this_thread::sleep_for(kLingerTimeout + std::chrono::milliseconds(300));
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the connection's task did not end";
}

// A start request that announces no body has a complete, empty one: the bytes after its head are
// the next request, never fed to the finished body parser (which asserts it is given no more).
TEST(Http1Session, BytesAfterAStartWithoutBodyAreTheNextRequest) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::co_spawn(io, serve_owned(acceptor.accept()), asio::detached);

  asio::write(client, asio::buffer(std::string_view(
                          "POST /start HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{\"path\":\"\"}\r\n\r\n")));
  client.shutdown(tcp::socket::shutdown_send);
  const std::string answer = read_until_server_shutdown(io, client);
  const std::size_t second = answer.find("HTTP/1.1 400 Bad Request\r\n", 1);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Request body deserialize error"), std::string::npos) << answer;
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("The request could not be parsed")) << answer;
}

}  // namespace
}  // namespace helper
