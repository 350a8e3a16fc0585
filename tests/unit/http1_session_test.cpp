// The HTTP/1 session over real loopback sockets, driven step by step on the test's own thread.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service/base/byte_budget.h"
#include "service/http/http1_serve.h"
#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The socket lives in this coroutine's frame, as in the service: it is gone once serve returns.
asio::awaitable<void> serve_owned(tcp::socket socket) { co_await http1::serve(socket, test::offline_hub()); }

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

asio::awaitable<void> serve_over(tcp::socket socket, Hub& hub) { co_await http1::serve(socket, hub); }

// The session is given a socket as accept left it, in blocking mode, and makes it non-blocking
// itself: an answer far larger than the socket's buffers is written in part at once and the rest
// as the peer reads, every byte once and in order, while the one thread that runs the session
// also runs the peer. (A write that blocked would hold that thread for good.)
TEST(Http1Session, AnAnswerLargerThanTheSocketTakesGoesOutWholeWithoutBlocking) {
  auto log = std::make_shared<LogRing>();
  for (int i = 0; i < 100; ++i) log->append(std::string(65536, static_cast<char>('a' + i % 26)));
  Hub hub(log, [](PipeReader&&, std::shared_ptr<LogRing>) { return false; });  // starts no child
  const std::string text = test::log_text(*log);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::co_spawn(io, serve_over(acceptor.accept(), hub), asio::detached);

  asio::write(client, asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nhost: 127.0.0.1:47890\r\n"
                                                    "connection: close\r\n\r\n")));
  const std::string answer = read_until_server_shutdown(io, client);
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  const std::size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(answer.size() - body - 4, text.size());
  EXPECT_TRUE(answer.ends_with(text)) << "bytes lost, repeated or out of order";
}

asio::awaitable<void> serve_with_budget(tcp::socket socket, ByteBudget& budget) {
  co_await http1::serve(socket, test::offline_hub(), budget);
}

// Runs ready handlers until `done` holds; false after 10 s.
template <typename Predicate>
bool poll_until(asio::io_context& io, Predicate done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (io.poll() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string start_head(std::size_t announced) {
  return "POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(announced) +
         "\r\n\r\n";
}

// Bodies hold the budget by what has arrived of them, not by what they announce; one that finds
// no room is answered 503 with the connection closed after a linger, and what a connection held
// comes back when it ends.
TEST(Http1Session, BodiesDrawFromTheBudgetAsTheyArrive) {
  asio::io_context io;
  ByteBudget budget(32 * 1024);  // beyond each connection's own kConnectionOwnBodyBytes
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto open = [&] {
    auto client = std::make_unique<tcp::socket>(io);
    client->connect(acceptor.local_endpoint());
    asio::co_spawn(io, serve_with_budget(acceptor.accept(), budget), asio::detached);
    return client;
  };

  // 20 KiB of a body that announces 200,000 bytes: its storage (32 KiB) costs the budget 16 KiB.
  const auto holding = open();
  asio::write(*holding, asio::buffer(start_head(200000) + "[" + std::string(20 * 1024 - 1, ' ')));
  ASSERT_TRUE(poll_until(io, [&] { return budget.in_use() == 16 * 1024; })) << budget.in_use();

  // 40 KiB more on another connection need 64 KiB of storage: 48 KiB from a budget with 16 left.
  const auto refused = open();
  asio::write(*refused, asio::buffer(start_head(200000) + "[" + std::string(40 * 1024 - 1, ' ')));
  const std::string answer = read_until_server_shutdown(io, *refused);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("The service is busy; try again")) << answer;
  EXPECT_EQ(budget.in_use(), 16u * 1024) << "the refused body kept its share";

  holding->close();
  ASSERT_TRUE(poll_until(io, [&] { return budget.in_use() == 0; })) << "a closed connection kept its share";

  // The same 40 KiB now fit; the body is read whole and reaches the route.
  const auto served = open();
  asio::write(*served, asio::buffer(start_head(40 * 1024) + "[" + std::string(40 * 1024 - 1, ' ')));
  served->shutdown(tcp::socket::shutdown_send);
  const std::string reply = read_until_server_shutdown(io, *served);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Request body deserialize error"), std::string::npos) << reply;
  EXPECT_TRUE(poll_until(io, [&] { return budget.in_use() == 0; }));
}

// A log answer waiting for room whose peer goes: its wait ends at the next look, long before its
// time is up, so that it neither makes a join for nobody nor has the slow holders of older texts
// give way for it.
TEST(Http1Session, ALogAnswerWaitingForRoomStopsWhenItsPeerGoes) {
  const std::string entry(1000, 'e');
  const std::size_t text_bytes = kLogCapacity * (entry.size() + 2) - 1;
  ByteBudget budget(2 * text_bytes + text_bytes / 2);  // room for two versions, not three
  auto log = std::make_shared<LogRing>(budget);
  Hub hub(log, [](PipeReader&&, std::shared_ptr<LogRing>) { return false; });
  for (std::size_t i = 0; i < kLogCapacity; ++i) log->append(entry);
  const auto first = std::make_shared<test::CountingReader>();
  const auto second = std::make_shared<test::CountingReader>();
  const auto held_since = std::chrono::steady_clock::now();
  ASSERT_NE(log->read_for(first, held_since, true), nullptr);
  log->append(entry);
  ASSERT_NE(log->read_for(second, held_since, true), nullptr);
  log->append(entry);

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::co_spawn(io, serve_over(acceptor.accept(), hub), asio::detached);
  asio::write(client, asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n\r\n")));
  ASSERT_TRUE(test::wait_until([&] {
    io.poll();
    return log->readers().waiting() == 1;
  }));
  client.close();
  // Well before kLogRoomWait: a wait that went on would still be there.
  io.run_for(kLogRoomWait / 2);
  EXPECT_TRUE(io.stopped()) << "the answer still waits for room";
  EXPECT_EQ(log->readers().waiting(), 0u);
}

}  // namespace
}  // namespace helper
