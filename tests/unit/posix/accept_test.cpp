// Connections taken by a worker straight off the listener: the state they start in, and that a
// second descriptor of the listener reaches the same socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "service/http/listener.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A listener like the service's, on a port of the system's choice.
tcp::acceptor loopback_listener(asio::io_context& context) {
  tcp::acceptor listener(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.non_blocking(true);
  return listener;
}

int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

TEST(AcceptPending, NothingWaitingIsWouldBlock) {
  asio::io_context context;
  tcp::acceptor listener = loopback_listener(context);
  boost::system::error_code ec;
  tcp::socket socket = accept_pending(listener, ec);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_FALSE(socket.is_open());
}

TEST(AcceptPending, AcceptedSocketIsNonBlockingCloseOnExecAndWithoutDelay) {
  asio::io_context context;
  tcp::acceptor listener = loopback_listener(context);
  ASSERT_TRUE(pass_no_delay_to_accepted(listener));
  tcp::socket client(context);
  client.connect(listener.local_endpoint());

  boost::system::error_code ec;
  tcp::socket accepted = accept_pending(listener, ec);
  ASSERT_FALSE(ec) << ec.message();
  const int fd = accepted.native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(accepted.local_endpoint(), listener.local_endpoint());
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
}

// The socket is used as Asio uses its own: asynchronous reads that wait for data, writes, and a
// close after which the descriptor is gone.
TEST(AcceptPending, AcceptedSocketServesAsynchronousIo) {
  asio::io_context context;
  tcp::acceptor listener = loopback_listener(context);
  tcp::socket client(context);
  client.connect(listener.local_endpoint());
  boost::system::error_code ec;
  tcp::socket accepted = accept_pending(listener, ec);
  ASSERT_FALSE(ec) << ec.message();

  std::array<char, 5> got{};
  std::size_t read = 0;
  asio::async_read(accepted, asio::buffer(got), [&](boost::system::error_code e, std::size_t n) {
    ec = e;
    read = n;
  });
  context.poll();  // nothing sent yet: the read waits instead of blocking the thread
  EXPECT_EQ(read, 0u);
  asio::write(client, asio::buffer(std::string("hello")));
  context.run();
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(got.data(), read), "hello");

  const int fd = accepted.native_handle();
  accepted.close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  std::array<char, 1> end{};
  client.read_some(asio::buffer(end), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ShareListener, SecondDescriptorTakesConnectionsOfTheSameSocket) {
  asio::io_context first_context;
  asio::io_context second_context;
  tcp::acceptor listener = loopback_listener(first_context);
  tcp::acceptor shared = share_listener(listener, second_context);
  EXPECT_NE(shared.native_handle(), listener.native_handle());
  EXPECT_EQ(shared.local_endpoint(), listener.local_endpoint());
  EXPECT_NE(::fcntl(shared.native_handle(), F_GETFD) & FD_CLOEXEC, 0);

  tcp::socket client(first_context);
  client.connect(listener.local_endpoint());
  boost::system::error_code ec;
  tcp::socket accepted = accept_pending(shared, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());
  // The connection was taken once: the first descriptor finds nothing left.
  tcp::socket none = accept_pending(listener, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace helper
