// The HTTP/2 protocol without sockets, against an nghttp2 client session: what a stalled peer
// gets once its time has passed, and what a failing handler does to its connection.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/http/h2_protocol.h"
#include "service/http/limits.h"
#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using Clock = H2Protocol::Clock;

// A client session that records what each stream got.
class Client {
 public:
  struct Answer {
    std::string status;
    std::string body;
    bool closed = false;
    std::optional<std::uint32_t> reset;  // RST_STREAM's error code
  };

  explicit Client(std::uint32_t window = 65535) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
            static_cast<Client*>(user)->answers[frame->hd.stream_id].status.assign(reinterpret_cast<const char*>(value),
                                                                                   valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
          static_cast<Client*>(user)->answers[id].body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          if (frame->hd.type == NGHTTP2_RST_STREAM) {
            static_cast<Client*>(user)->answers[frame->hd.stream_id].reset = frame->rst_stream.error_code;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<Client*>(user)->answers[id].closed = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Client() { nghttp2_session_del(session_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::int32_t request(const std::string& method, const std::string& path, bool end_stream) {
    const auto nv = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string names[] = {":method", ":path", ":scheme", ":authority", "content-type"};
    const std::string values[] = {method, path, "http", "127.0.0.1:47890", "application/json"};
    std::vector<nghttp2_nv> nva;
    for (int i = 0; i < 5; ++i) nva.push_back(nv(names[i], values[i]));
    return nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr,
                                  nva.data(), nva.size(), nullptr);
  }

  // Moves bytes both ways until neither side has more; false when the server ended the session.
  bool exchange(H2Protocol& server) {
    for (int round = 0; round < 16; ++round) {
      std::string to_server;  // the client session sends the connection preface itself
      const std::uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        to_server.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!server.receive(reinterpret_cast<const std::uint8_t*>(to_server.data()), to_server.size())) return false;
      std::string to_client;
      if (!server.produce(to_client, SIZE_MAX)) return false;
      if (to_server.empty() && to_client.empty()) return true;
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(to_client.data()), to_client.size());
    }
    return true;
  }

  std::map<std::int32_t, Answer> answers;

 private:
  nghttp2_session* session_ = nullptr;
};

// A server whose waiting handlers (start, stop) stay unanswered: they are being handled.
struct Server {
  std::vector<std::int32_t> deferred;
  H2Protocol protocol{test::offline_hub(),
                      H2Protocol::Hooks{[this](std::int32_t id, HandlerCall) { deferred.push_back(id); }}};
  Server() { EXPECT_TRUE(protocol.start()); }
};

struct StallCase {
  const char* name;
  std::uint32_t client_window;
  bool stop_being_handled;  // a POST /stop stream open beside, its handler still running
  const char* method;       // the stalled request, if any
  const char* path;
  bool end_stream;
  bool closes;  // the connection is closed once due; else the stalled stream is reset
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
  EXPECT_EQ(kept, !c.closes);
  if (kept) {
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
    ::testing::Values(StallCase{"NoStreams", 65535, false, nullptr, nullptr, true, true},
                      StallCase{"BodyNeverSent", 65535, false, "POST", "/start", false, true},
                      StallCase{"BodyNeverSentBesideAHandledStream", 65535, true, "POST", "/start", false, false},
                      StallCase{"WindowShutOnLogs", 0, false, "GET", "/logs", true, true},
                      StallCase{"WindowShutOnLogsBesideAHandledStream", 0, true, "GET", "/logs", true, true}),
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
  H2Protocol failing(test::offline_hub(), H2Protocol::Hooks{[](std::int32_t, HandlerCall) { throw std::bad_alloc(); }});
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

}  // namespace
}  // namespace helper
