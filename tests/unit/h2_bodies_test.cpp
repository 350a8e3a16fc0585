// Start bodies over HTTP/2 without sockets, against an nghttp2 client session: what a connection
// holds and refuses (too large past the body's bound, busy past its own or the shared room), and
// the connection window, which comes back whatever happened to the DATA it counted.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "h2_test_peers.h"
#include "service/base/byte_budget.h"
#include "service/http/body_budget.h"
#include "service/http/limits.h"

namespace helper {
namespace {

using h2test::Client;
using h2test::Server;

// A start body of `size` bytes that the start route takes: parameters, then spaces.
std::string start_body(std::size_t size) {
  std::string body = R"({"path":"","arg":""})";
  body.resize(size, ' ');
  return body;
}

// The connection window comes back whatever happened to the DATA it counted: bodies of answered
// streams, bodies past their bound, bodies reset by the peer. nghttp2 returns the window in
// updates of at least half of it, so between two of them up to half may wait to go back; a byte
// that never went back would show as a window smaller than that, round after round, until the
// peer could send nothing more. The rounds drop about twice the window.
struct WindowCase {
  const char* name;
  int rounds;
  // Each round: the stream it opens is refused at its head (415) with this much DATA behind it,
  // or reset by the client after it, or its body grows past the largest size (413).
  enum class Round { RefusedAtHead, ResetByPeer, TooLarge } round;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

class ConnectionWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ConnectionWindow, ComesBackWholeAfterWhatWasDropped) {
  const WindowCase& c = GetParam();
  Server server;
  Client client;
  ASSERT_TRUE(client.exchange(server.protocol));
  const auto full = static_cast<std::int32_t>(kH2ConnectionWindowSize);
  ASSERT_EQ(client.window(), full);
  for (int i = 0; i < c.rounds; ++i) {
    switch (c.round) {
      case WindowCase::Round::RefusedAtHead: {
        const std::int32_t id = client.request("POST", "/start", false, {}, "text/plain");
        ASSERT_TRUE(client.exchange(server.protocol));
        client.send(id, std::string(512 * 1024, 'x'), false);
        ASSERT_TRUE(client.exchange(server.protocol));
        EXPECT_EQ(client.answers[id].status, "415");
        EXPECT_GT(client.window(), full / 2);
        break;
      }
      case WindowCase::Round::ResetByPeer: {
        const std::int32_t id = client.request("POST", "/start", false);
        ASSERT_TRUE(client.exchange(server.protocol));
        client.send(id, std::string(512 * 1024, ' '), false);
        ASSERT_TRUE(client.exchange(server.protocol));
        client.reset(id);
        ASSERT_TRUE(client.exchange(server.protocol));
        break;
      }
      case WindowCase::Round::TooLarge: {
        const std::int32_t id = client.request("POST", "/start", false);
        ASSERT_TRUE(client.exchange(server.protocol));
        client.send(id, std::string(kMaxStartBodyBytes + 1, ' '), false);
        ASSERT_TRUE(client.exchange(server.protocol));
        EXPECT_EQ(client.answers[id].status, "413");
        EXPECT_EQ(client.answers[id].body, "The request's body is too large");
        EXPECT_TRUE(client.answers[id].reset.has_value());
        break;
      }
    }
  }
  const std::int32_t start = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(start, start_body(1000000), true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[start].status, "200");

  EXPECT_GT(client.window(), full / 2) << "nothing received was kept from the window";
}

INSTANTIATE_TEST_SUITE_P(H2Protocol, ConnectionWindow,
                         ::testing::Values(WindowCase{"refused_at_head", 17, WindowCase::Round::RefusedAtHead},
                                           WindowCase{"reset_by_peer", 17, WindowCase::Round::ResetByPeer},
                                           WindowCase{"too_large", 9, WindowCase::Round::TooLarge}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Bodies within the limit are never refused as too large: two of the largest size side by side
// (their frames interleaved) are both served, as is one of exactly kMaxStartBodyBytes.
TEST(H2Protocol, BodiesWithinTheLimitAreServedSideBySide) {
  Server server;
  Client client;
  ASSERT_TRUE(client.exchange(server.protocol));
  const std::int32_t first = client.request("POST", "/start", false);
  const std::int32_t second = client.request("POST", "/start", false);
  const std::int32_t exact = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(first, start_body(1000000), true);
  client.send(second, start_body(1000000), true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[first].status, "200");
  EXPECT_EQ(client.answers[second].status, "200");

  client.send(exact, start_body(kMaxStartBodyBytes), true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[exact].status, "200") << "a body of the largest size is read whole";
}

// What a connection holds includes the heads its streams keep while their bodies arrive. A body
// that finds no room left on its connection is refused as busy (a client may try again), its
// stream reset; the other streams go on.
TEST(H2Protocol, ABodyPastWhatItsConnectionMayHoldIsRefusedAsBusy) {
  Server server;
  Client client;
  const std::string long_path = "/start?" + std::string(kMaxRequestHeadBytes - 200, 'q');
  std::vector<std::int32_t> kept;
  for (std::size_t held = 0; held + 1000000 <= kH2ConnectionRequestBytes; held += kMaxRequestHeadBytes - 200) {
    kept.push_back(client.request("POST", long_path, false));
  }
  const std::int32_t big = client.request("POST", "/start", false, {{"content-length", "1000000"}});
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(big, start_body(1000000), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[big].status, "503");
  EXPECT_EQ(client.answers[big].body, "The service is busy; try again");
  EXPECT_TRUE(client.answers[big].reset.has_value());
  client.send(kept.front(), R"({"path":"","arg":""})", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[kept.front()].status, "200");  // the start route ran
  EXPECT_FALSE(client.answers[kept.back()].reset.has_value());
}

// Beyond each connection's own share, bodies draw on what all connections may hold: when that is
// spent, a body past the connection's own share is refused as busy; one within it is served.
TEST(H2Protocol, ABodyFindingTheSharedBudgetSpentIsRefusedAsBusy) {
  ByteBudget& budget = request_body_budget();
  const std::size_t taken = budget.capacity() - budget.in_use();
  ASSERT_TRUE(budget.try_take(taken));
  struct GiveBack {
    ByteBudget& budget;
    std::size_t bytes;
    ~GiveBack() { budget.give_back(bytes); }
  } give_back{budget, taken};

  Server server;
  Client client;
  const std::int32_t large = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(large, std::string(kConnectionOwnBodyBytes, ' '), true);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[large].status, "503");
  EXPECT_EQ(client.answers[large].body, "The service is busy; try again");

  const std::int32_t small = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(small, R"({"path":"","arg":""})", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[small].status, "200");  // the start route ran
}

}  // namespace
}  // namespace helper
