// The HTTP/1 writer over a stream whose every write takes all it is given, as an overlapped send
// on Windows does (it completes once the last byte is taken): an answer must still go out in
// bounded pieces, each one a wait for progress of its own, and its progress be told piece by piece.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/http/http1_write.h"

namespace helper {
namespace {

namespace asio = boost::asio;
namespace test_stream = boost::beast::test;

// Takes every byte of each write it takes, and notes each write's size; what was written arrives
// at its peer. Unless `at_once`, a write tried at once finds no room (would_block), and only a
// write that waits takes anything: all of it, in its completion.
class TakeAllStream {
 public:
  using executor_type = test_stream::stream::executor_type;

  TakeAllStream(asio::io_context& io, bool at_once) : stream_(io), peer_(io), at_once_(at_once) {
    stream_.connect(peer_);
  }

  executor_type get_executor() { return stream_.get_executor(); }

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (!at_once_) {
      ec = asio::error::would_block;
      return 0;
    }
    writes.push_back(asio::buffer_size(buffers));
    return stream_.write_some(buffers, ec);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    writes.push_back(asio::buffer_size(buffers));
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

  void close() { stream_.close(); }
  std::string received() const { return std::string(peer_.str()); }

  std::vector<std::size_t> writes;

 private:
  test_stream::stream stream_;
  test_stream::stream peer_;
  bool at_once_;
};

void close_stream(TakeAllStream& stream) { stream.close(); }

// A connection over a TakeAllStream, with what the writer needs of it.
struct Writer {
  explicit Writer(bool at_once) : stream(io, at_once) {}

  asio::io_context io;
  TakeAllStream stream;
  ByteBudget budget{0};
  http1::Connection<TakeAllStream> connection{io.get_executor(), stream, budget};

  // Runs handlers until `done`: the deadline's timer, armed while a piece waits, would keep the
  // context running for its 30 s.
  void run_until(const bool& done) {
    while (!done && io.run_one() != 0) {
    }
  }
};

// An answer with its date field's value blanked: the writer formats the date when it writes the
// head, which can be a second after the expected answer was made.
std::string without_date(std::string answer) {
  const std::string field = "\r\ndate: ";
  if (const std::size_t at = answer.find(field); at != std::string::npos) {
    const std::size_t value = at + field.size();
    answer.erase(value, answer.find("\r\n", value) - value);
  }
  return answer;
}

std::size_t pieces_for(std::size_t bytes) { return (bytes + kHttp1WritePieceBytes - 1) / kHttp1WritePieceBytes; }

// Answers of every size, from one that fits a piece to a full log's text, over a stream that takes
// them at once or only in writes that wait: each write is given at most one piece, the peer gets
// the answer whole and in order, and a stream that takes all it is given needs exactly as many
// writes as there are pieces.
TEST(Http1Write, AnswersGoOutInBoundedPiecesWhateverTheStreamWouldTake) {
  const std::size_t full_log = 100 * 65537 - 1;
  for (const bool at_once : {true, false}) {
    for (const std::size_t body_size :
         {std::size_t{0}, std::size_t{1000}, kHttp1WritePieceBytes, 3 * kHttp1WritePieceBytes + 7, full_log}) {
      SCOPED_TRACE(testing::Message() << body_size << (at_once ? " at once" : " in waits"));
      std::string body(body_size, '\0');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
      const Response response{200, "text/plain", Body(body), false};
      const Http1Framing framing{.http10 = false, .keep_alive = true, .head_only = false};
      std::string expected;
      append_http1_response(expected, response, framing);

      Writer w(at_once);
      boost::system::error_code ec;
      bool done = false;
      asio::co_spawn(
          w.io,
          [&]() -> asio::awaitable<void> {
            co_await http1::write_answer(w.connection, response, framing, nullptr, ec);
            done = true;
          },
          asio::detached);
      w.run_until(done);

      ASSERT_TRUE(done);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(without_date(w.stream.received()) == without_date(expected))
          << "got " << w.stream.received().size() << " of " << expected.size();
      EXPECT_EQ(w.stream.writes.size(), pieces_for(expected.size()));
      for (const std::size_t size : w.stream.writes) EXPECT_LE(size, kHttp1WritePieceBytes);
    }
  }
}

// The bytes left are told after every piece taken, not once at the end: the log judges a reader
// by them while its answer is being sent.
TEST(Http1Write, ProgressIsToldAfterEveryPieceTaken) {
  const std::string text(2 * kHttp1WritePieceBytes + 100, 'x');
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "at once" : "in waits");
    Writer w(at_once);
    boost::system::error_code ec;
    std::vector<std::size_t> left;
    bool done = false;
    asio::co_spawn(
        w.io,
        [&]() -> asio::awaitable<void> {
          const std::array<asio::const_buffer, 1> buffers{asio::buffer(text)};
          boost::beast::buffers_suffix<std::array<asio::const_buffer, 1> > rest(buffers);
          co_await http1::write_rest(w.connection, rest, ec, [&left](std::size_t bytes) { left.push_back(bytes); });
          done = true;
        },
        asio::detached);
    w.run_until(done);
    ASSERT_TRUE(done);

    EXPECT_FALSE(ec) << ec.message();
    const std::vector<std::size_t> expected{kHttp1WritePieceBytes + 100, 100, 0};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(w.stream.received().size(), text.size());
  }
}

}  // namespace
}  // namespace helper
