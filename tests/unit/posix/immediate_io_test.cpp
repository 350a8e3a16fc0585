// Reads and writes tried at once on a socket, and a write that the socket takes only in part
// going on asynchronously from where the attempt stopped.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/version.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "service/http/http1_session_impl.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Connected {
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};
  Connected() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    server.non_blocking(true);
  }
};

TEST(ImmediateIo, ReadNowTellsDataFromNothingYetFromTheEnd) {
  Connected c;
  std::array<char, 16> buffer{};
  boost::system::error_code ec;
  EXPECT_FALSE(read_now(c.server, asio::buffer(buffer), ec).has_value()) << "nothing sent yet";
  EXPECT_FALSE(ec);

  asio::write(c.client, asio::buffer(std::string_view("abc")));
  const auto got = read_now(c.server, asio::buffer(buffer), ec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buffer.data(), *got), "abc");
  EXPECT_FALSE(ec);

  c.client.shutdown(tcp::socket::shutdown_send);
  const auto end = read_now(c.server, asio::buffer(buffer), ec);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(ImmediateIo, WriteNowSendsThePiecesInOrderUntilTheSocketIsFull) {
  Connected c;
  boost::system::error_code ec;
  const std::array<asio::const_buffer, 3> pieces{asio::buffer(std::string_view("head|")), asio::const_buffer(),
                                                 asio::buffer(std::string_view("body"))};
  const auto written = write_now(c.server, pieces, ec);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, 9u);
  std::array<char, 9> received{};
  asio::read(c.client, asio::buffer(received));
  EXPECT_EQ(std::string_view(received.data(), received.size()), "head|body");

  // A peer that reads nothing: the socket takes less and less, then nothing, and says so.
  const std::string chunk(1 << 20, 'x');
  std::size_t total = 0;
  std::optional<std::size_t> last;
  for (int i = 0; i < 1000 && (last = write_now(c.server, asio::buffer(chunk), ec)); ++i) total += *last;
  EXPECT_FALSE(last.has_value()) << "the send buffer never filled";
  EXPECT_FALSE(ec);
  EXPECT_GT(total, 0u);
}

// The reactor's note that the socket may be readable: a read that empties the socket clears it,
// unless the reactor's last report told of the peer's end of sending, which that read may have
// taken along with the data (the socket then stays readable with no new report to come).
TEST(ImmediateIo, ReadIfReadyClearsTheNoteOnlyWhenNoEndOfSendingCanHaveBeenTaken) {
#if BOOST_VERSION != 107400
  GTEST_SKIP() << "the note is reached only with the Boost it was written against";
#else
  Connected c;
  const auto work = asio::make_work_guard(c.io);  // so that poll() runs the reactor
  bool* const hint = reactor_read_hint(c.server);
  ASSERT_NE(hint, nullptr);
  ASSERT_TRUE(*hint) << "a new socket is noted as possibly readable";
  SocketDrainNotes notes;
  std::array<char, 64> buffer{};
  boost::system::error_code ec;
  const auto settle = [&c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.io.poll();
  };

  asio::write(c.client, asio::buffer(std::string_view("abc")));
  settle();
  auto got = read_if_ready(c.server, asio::buffer(buffer), notes, ec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buffer.data(), *got), "abc");
  EXPECT_FALSE(*hint) << "emptied with no end of sending reported: the next read waits";
  EXPECT_FALSE(read_if_ready(c.server, asio::buffer(buffer), notes, ec).has_value()) << "no read tried";

  asio::write(c.client, asio::buffer(std::string_view("more")));
  c.client.shutdown(tcp::socket::shutdown_send);
  settle();
  ASSERT_TRUE(*hint) << "the report of the new bytes sets the note";
  got = read_if_ready(c.server, asio::buffer(buffer), notes, ec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string_view(buffer.data(), *got), "more");
  EXPECT_TRUE(*hint) << "the report told of the end of sending: the note stays for the end";
  got = read_if_ready(c.server, asio::buffer(buffer), notes, ec);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  EXPECT_EQ(ec, asio::error::eof);
#endif
}

// An answer larger than the socket's buffers: the attempt writes a part, and the asynchronous
// writes carry on from its end, so the peer gets every byte once and in order.
TEST(ImmediateIo, AWriteTakenInPartGoesOnWhereTheAttemptStopped) {
  Connected c;
  std::string head = "head\n";
  std::string body(16 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};

  boost::beast::buffers_suffix<std::array<asio::const_buffer, 2> > rest(pieces);
  boost::system::error_code ec;
  ASSERT_FALSE(http1::write_at_once(c.server, rest, ec)) << "the whole answer fit at once; make it larger";
  ASSERT_FALSE(ec);
  const std::size_t left = boost::beast::buffer_bytes(rest);
  EXPECT_LT(left, head.size() + body.size());

  bool finished = false;
  asio::co_spawn(
      c.io,
      [&]() -> asio::awaitable<void> {
        Deadline<tcp::socket> deadline(co_await asio::this_coro::executor, c.server);
        co_await http1::write_rest(c.server, rest, deadline, ec);
        finished = true;
      },
      asio::detached);

  std::string received(head.size() + body.size(), '\0');
  std::size_t have = 0;
  c.client.non_blocking(true);
  while (have < received.size()) {
    c.io.poll();
    boost::system::error_code read_ec;
    have += c.client.read_some(asio::buffer(received.data() + have, received.size() - have), read_ec);
    ASSERT_TRUE(!read_ec || read_ec == asio::error::would_block) << read_ec.message();
  }
  c.io.poll();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(received == head + body) << "bytes lost, repeated or out of order";
}

}  // namespace
}  // namespace helper
