// Closing a connection's socket ends the write pending on it, so that the coroutine waiting on it
// ends and lets go of what it holds (a log answer's text that a newer version needs the room of).
#include <utility>  // Boost 1.74's headers use std::exchange without including it.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <vector>

#include "service/http/deadline.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(CloseStream, EndsTheWritePendingOnTheSocket) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io);
  peer.open(tcp::v4());
  peer.set_option(asio::socket_base::receive_buffer_size(4096));
  peer.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  // 64 KiB writes, one after the other, to a peer that reads nothing: the buffers fill up, and a
  // write stays pending.
  const std::vector<char> piece(65536, 'x');
  bool pending = false;
  bool ended = false;
  boost::system::error_code result;
  std::function<void()> write_next = [&] {
    pending = true;
    server.async_write_some(asio::buffer(piece), [&](const boost::system::error_code& ec, std::size_t /*n*/) {
      pending = false;
      if (ec) {
        ended = true;
        result = ec;
        return;
      }
      write_next();
    });
  };
  write_next();
  for (int turn = 0;; ++turn) {
    ASSERT_LT(turn, 400) << "the peer's buffers never filled";
    if (io.run_for(std::chrono::milliseconds(250)) == 0 && pending) break;
  }

  close_stream(server);
  io.run_for(std::chrono::seconds(10));  // returns as soon as the write has ended
  EXPECT_TRUE(ended) << "the write stayed pending after the close";
  EXPECT_EQ(result, asio::error::operation_aborted) << result.message();
}

}  // namespace
}  // namespace helper
