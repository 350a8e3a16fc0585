// The HTTP/2 protocol without sockets, against an nghttp2 client session: what a stalled peer
// gets once its time has passed, what a failing handler does to its connection, the bound on
// request heads, and the GOAWAY of a fatal error. (Start bodies and the connection window:
// h2_bodies_test.cpp.)
#include "service/http/ssize.h"  // before nghttp2.h

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "h2_test_peers.h"
#include "service/http/body_budget.h"
#include "service/http/h2_fields.h"
#include "service/http/h2_protocol.h"
#include "service/http/limits.h"
#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using h2test::Client;
using h2test::Server;
using Clock = H2Protocol::Clock;

struct StallCase {
  const char* name;
  std::uint32_t client_window;
  bool stop_being_handled;  // a POST /stop stream open beside, its handler still running
  const char* method;       // the stalled request, if any
  const char* path;
  bool end_stream;
  // Once due: the connection is closed at once; the session ends with GOAWAY (NO_ERROR), sent
  // before a graceful close; or the stalled stream is reset and the connection stays.
  enum class Outcome { Closes, EndsWithGoaway, ResetsStream } outcome;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class Stalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(Stalls, AreJudgedOnceTheirTimeHasPassed) {
  const StallCase& c = GetParam();
  test::offline_hub().log().append("a line for the log");  // an answer with data to send
  Server server;
  Client client(c.client_window);
  std::int32_t busy = 0;
  if (c.stop_being_handled) busy = client.request("POST", "/stop", true);
  std::int32_t stalled = 0;
  if (c.method != nullptr) stalled = client.request(c.method, c.path, c.end_stream);
  const Clock::time_point sent = Clock::now();
  ASSERT_TRUE(client.exchange(server.protocol));

  const std::optional<Clock::time_point> due = server.protocol.next_due();
  ASSERT_TRUE(due.has_value());
  // Due about 30 s after the peer stalled: not before, and not much later.
  EXPECT_GE(*due, sent + kIdleTimeout - 1s);
  EXPECT_LE(*due, Clock::now() + kIdleTimeout);
  EXPECT_TRUE(server.protocol.expire(*due - 2s)) << "judged before its time";

  const bool kept = server.protocol.expire(*due + 1ms);
  EXPECT_EQ(kept, c.outcome != StallCase::Outcome::Closes);
  EXPECT_EQ(server.protocol.ended(), c.outcome == StallCase::Outcome::EndsWithGoaway);
  if (c.outcome == StallCase::Outcome::EndsWithGoaway) {
    ASSERT_TRUE(client.exchange(server.protocol));
    EXPECT_EQ(client.goaway, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(server.protocol.finished()) << "the session still wants to read or write after its GOAWAY";
    EXPECT_FALSE(server.protocol.next_due().has_value()) << "an ended session is still timed";
  }
  if (c.outcome == StallCase::Outcome::ResetsStream) {
    ASSERT_TRUE(client.exchange(server.protocol));
    EXPECT_EQ(client.answers[stalled].reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_FALSE(client.answers[busy].reset.has_value());
    // The stream being handled is still answered, and then nothing is timed any more.
    server.protocol.complete(busy, Response{200, "text/plain; charset=utf-8", "", false});
    ASSERT_TRUE(client.exchange(server.protocol));
    EXPECT_EQ(client.answers[busy].status, "200");
  }
}

INSTANTIATE_TEST_SUITE_P(
    H2Protocol, Stalls,
    ::testing::Values(StallCase{"NoStreams", 65535, false, nullptr, nullptr, true, StallCase::Outcome::EndsWithGoaway},
                      StallCase{"BodyNeverSent", 65535, false, "POST", "/start", false, StallCase::Outcome::Closes},
                      StallCase{"BodyNeverSentBesideAHandledStream", 65535, true, "POST", "/start", false,
                                StallCase::Outcome::ResetsStream},
                      StallCase{"WindowShutOnLogs", 0, false, "GET", "/logs", true, StallCase::Outcome::Closes},
                      StallCase{"WindowShutOnLogsBesideAHandledStream", 0, true, "GET", "/logs", true,
                                StallCase::Outcome::Closes}),
    [](const ::testing::TestParamInfo<StallCase>& param) { return std::string(param.param.name); });

TEST(H2Protocol, StreamsBeingHandledAreNeverTimed) {
  Server server;
  Client client;
  client.request("POST", "/stop", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  ASSERT_EQ(server.deferred.size(), 1u);
  EXPECT_FALSE(server.protocol.next_due().has_value());
  EXPECT_TRUE(server.protocol.expire(Clock::now() + 1h));
}

TEST(H2Protocol, AnAnswerThatGoesOutLeavesNothingTimedButTheIdleConnection) {
  Server server;
  Client client;
  const std::int32_t id = client.request("GET", "/logs", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[id].status, "200");
  EXPECT_TRUE(client.answers[id].closed);
  // Idle again: only the idle connection's 30 s remain.
  const auto due = server.protocol.next_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, Clock::now() + kIdleTimeout - 1s);
}

// A handler (here the hand-off of a waiting one) that throws inside nghttp2's callbacks ends its
// connection through nghttp2's failure code, not by unwinding through its C frames; another
// connection over the same table goes on.
TEST(H2Protocol, AnExceptionInACallbackEndsOnlyItsConnection) {
  H2Protocol failing(test::offline_hub(),
                     H2Protocol::Hooks{
                         .defer = [](std::int32_t, std::weak_ptr<const HandlerCall>) { throw std::bad_alloc(); },
                         .log_reader = [] { return std::make_shared<test::CountingReader>(); },
                         .wait_for_room = [](std::int32_t, HandlerCall, std::shared_ptr<LogReader>) {},
                     });
  ASSERT_TRUE(failing.start());
  Client doomed;
  doomed.request("POST", "/stop", true);
  bool ended = false;
  EXPECT_NO_THROW(ended = !doomed.exchange(failing));
  EXPECT_TRUE(ended);

  Server other;
  Client client;
  const std::int32_t id = client.request("GET", "/ping", true);
  ASSERT_TRUE(client.exchange(other.protocol));
  EXPECT_EQ(client.answers[id].status, "200");
  EXPECT_EQ(client.answers[id].body, "2024125");
}

// Heads are counted as they are decoded, names and values, pseudo-header fields included; the
// bound is exact. Past it the request gets 431 with its text, also when the field that crosses it
// is one of the trailers after a body.
struct HeadCase {
  const char* name;
  std::size_t head_bytes;  // the head's decoded size, made up with one padding field
  bool trailer;            // the padding comes as a trailer field after a start body
  const char* status;
};

void PrintTo(const HeadCase& c, std::ostream* out) { *out << c.name; }

class Heads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Heads, AreBoundedByTheirDecodedSize) {
  const HeadCase& c = GetParam();
  Server server;
  Client client;
  const std::string method = c.trailer ? "POST" : "GET";
  const std::string path = c.trailer ? "/start" : "/ping";
  // :method, :path, :scheme "http", :authority "127.0.0.1:47890", content-type "application/json"
  const std::size_t fixed = 7 + method.size() + 5 + path.size() + 7 + 4 + 10 + 15 + 12 + 16;
  const Client::Fields padding = {{"x-pad", std::string(c.head_bytes - fixed - 5, 'p')}};
  std::int32_t id = 0;
  if (c.trailer) {
    id = client.request(method, path, false);
    ASSERT_TRUE(client.exchange(server.protocol));
    client.send(id, R"({"path":"","arg":""})", false);
    ASSERT_TRUE(client.exchange(server.protocol));
    client.trailer(id, padding);
  } else {
    id = client.request(method, path, true, padding);
  }
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[id].status, c.status);
  if (std::string(c.status) == "431") {
    EXPECT_EQ(client.answers[id].body, "The request's head is too large");
  }
}

INSTANTIATE_TEST_SUITE_P(H2Protocol, Heads,
                         ::testing::Values(HeadCase{"AtTheBound", kMaxRequestHeadBytes, false, "200"},
                                           HeadCase{"OneByteOver", kMaxRequestHeadBytes + 1, false, "431"},
                                           HeadCase{"TrailersAtTheBound", kMaxRequestHeadBytes, true, "200"},
                                           HeadCase{"TrailersOneByteOver", kMaxRequestHeadBytes + 1, true, "431"}),
                         [](const ::testing::TestParamInfo<HeadCase>& param) { return std::string(param.param.name); });

// A head of 120 MB that HPACK packs into 60 KB: one 2 KB table entry, referred to again and
// again. It is refused at the field that crosses the bound, with its text; the rest of the block
// is skipped, yet the connection's header table stays right: the next request refers to the
// same entry and is served.
TEST(H2Protocol, AnHpackBombIsRefusedAndTheConnectionGoesOn) {
  Server server;
  Client client;
  const Client::Fields field = {{"x-bomb", std::string(2000, 'b')}};
  Client::Fields bomb;
  for (int i = 0; i < 60000; ++i) bomb.push_back(field.front());
  const std::int32_t refused = client.request("GET", "/ping", true, bomb);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[refused].status, "431");
  EXPECT_EQ(client.answers[refused].body, "The request's head is too large");
  EXPECT_TRUE(client.answers[refused].closed);

  const std::int32_t next = client.request("GET", "/ping", true, field);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[next].status, "200");
  EXPECT_EQ(client.answers[next].body, "2024125");
  EXPECT_FALSE(client.goaway.has_value());
}

// A fatal error of the peer (here a header block spread over more CONTINUATION frames than are
// accepted) ends the session with a GOAWAY that says why, ready to be sent before the close.
TEST(H2Protocol, AFatalErrorQueuesAGoaway) {
  Server server;
  Client client;
  ASSERT_TRUE(client.exchange(server.protocol));
  const auto frame = [](std::uint8_t type, std::uint8_t flags, std::string payload) {
    std::string f;
    f += static_cast<char>(payload.size() >> 16);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size());
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    f += std::string("\0\0\0\1", 4);
    return f + payload;
  };
  std::string fatal = frame(NGHTTP2_HEADERS, 0, "\x82\x86");
  for (int i = 0; i < 9; ++i) fatal += frame(NGHTTP2_CONTINUATION, 0, "\x84");
  EXPECT_FALSE(server.protocol.receive(reinterpret_cast<const std::uint8_t*>(fatal.data()), fatal.size()));
  std::string out;
  ASSERT_TRUE(server.protocol.produce(out, SIZE_MAX));
  client.receive(out);
  EXPECT_EQ(client.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(server.protocol.finished());
}

}  // namespace
}  // namespace helper

namespace helper {
namespace {

// A hub over a log of its own, whose launcher only counts.
struct CountingHub {
  explicit CountingHub(std::shared_ptr<LogRing> ring = std::make_shared<LogRing>())
      : log(std::move(ring)),
        hub(
            log, [](PipeReader&&, std::shared_ptr<LogRing>) { return false; },
            [this](const std::string& path, const std::string&) -> std::variant<LaunchedChild, std::string> {
              launched.push_back(path);
              return std::string("not launched");
            }) {}
  std::shared_ptr<LogRing> log;
  std::vector<std::string> launched;
  Hub hub;
};

// Starts whose handlers wait for the pool: one the peer resets after sending it whole, one it
// keeps. The stream lets go of the withdrawn call at once, so that it is never run (no child
// started for it) and its parameters are not held while it waits; the kept one runs.
TEST(H2Protocol, AStartWithdrawnBeforeItsHandlerRunsIsNeverRun) {
  CountingHub hub;
  Server server(hub.hub);
  Client client;
  const auto start = [&](const std::string& program) {
    const std::int32_t id = client.request("POST", "/start", false);
    EXPECT_TRUE(client.exchange(server.protocol));
    client.send(id, R"({"path":")" + program + R"(","arg":""})", true);
    return id;
  };
  const std::int32_t withdrawn = start("withdrawn");
  const std::int32_t kept = start("kept");
  ASSERT_TRUE(client.exchange(server.protocol));
  ASSERT_EQ(server.deferred, (std::vector<std::int32_t>{withdrawn, kept}));
  client.reset(withdrawn);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_TRUE(server.calls.front().second.expired()) << "the reset stream still holds its call";
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(hub.launched, std::vector<std::string>{"kept"});
  EXPECT_EQ(client.answers[kept].status, "200");
  EXPECT_EQ(client.answers[kept].body, "not launched");
  EXPECT_TRUE(client.answers[withdrawn].status.empty());
}

// Log answers that find no room wait through the driver's later attempts: one answered once the
// texts that filled the budget are let go, one whose stream the peer reset dropped unanswered.
TEST(H2Protocol, LogAnswersWaitingForRoomAreAnsweredOrDroppedWithTheirStreams) {
  const std::string entry(1000, 'e');
  const std::size_t text_bytes = kLogCapacity * (entry.size() + 2) - 1;
  ByteBudget budget(2 * text_bytes + text_bytes / 2);  // room for two versions, not three
  CountingHub hub(std::make_shared<LogRing>(budget));
  for (std::size_t i = 0; i < kLogCapacity; ++i) hub.log->append(entry);
  auto first = test::read_log(*hub.log);
  hub.log->append(entry);
  auto second = test::read_log(*hub.log);
  hub.log->append("newest");

  Server server(hub.hub);
  Client client;
  const std::int32_t answered = client.request("GET", "/logs", true);
  const std::int32_t withdrawn = client.request("GET", "/logs", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  ASSERT_EQ(server.log_waits.size(), 2u);
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(server.attempt_log_waits(start + kLogRoomRetry), 2u);
  client.reset(withdrawn);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(server.attempt_log_waits(start + 2 * kLogRoomRetry), 1u) << "a reset stream's wait goes on";

  first.reset();
  second.reset();
  EXPECT_EQ(server.attempt_log_waits(start + 3 * kLogRoomRetry), 0u);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[answered].status, "200");
  EXPECT_TRUE(client.answers[answered].body.ends_with("\n\nnewest\n"));
  EXPECT_TRUE(client.answers[withdrawn].status.empty());
  EXPECT_EQ(hub.log->readers().waiting(), 0u);
}

}  // namespace
}  // namespace helper
