// The HTTP/2 protocol without sockets, against an nghttp2 client session: what a stalled peer
// gets once its time has passed, what a failing handler does to its connection, the bounds on
// request heads and start bodies, and the GOAWAY of a fatal error.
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

#include "service/http/body_budget.h"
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
          } else if (frame->hd.type == NGHTTP2_GOAWAY) {
            static_cast<Client*>(user)->goaway = frame->goaway.error_code;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
          static_cast<Client*>(user)->answers[id].closed = true;
          return 0;
        });
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Its estimate of a head is the decoded size: let it send an HPACK bomb.
    nghttp2_option_set_max_send_header_block_length(option, std::size_t{1} << 30);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Client() { nghttp2_session_del(session_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Its head: the pseudo-header fields, content-type, then `extra`.
  std::int32_t request(const std::string& method, const std::string& path, bool end_stream, const Fields& extra = {}) {
    const auto nv = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    const std::string names[] = {":method", ":path", ":scheme", ":authority", "content-type"};
    const std::string values[] = {method, path, "http", "127.0.0.1:47890", "application/json"};
    std::vector<nghttp2_nv> nva;
    for (int i = 0; i < 5; ++i) nva.push_back(nv(names[i], values[i]));
    for (const auto& [name, value] : extra) nva.push_back(nv(name, value));
    return nghttp2_submit_headers(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, -1, nullptr,
                                  nva.data(), nva.size(), nullptr);
  }

  // Body bytes for a stream whose head has gone out, sent as flow control allows; `end` ends the
  // stream after them.
  void send(std::int32_t id, std::string data, bool end) {
    Outgoing& out = outgoing_[id];
    out.data = std::move(data);
    out.sent = 0;
    out.end = end;
    nghttp2_data_provider provider{};
    provider.source.ptr = &out;
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      Outgoing& o = *static_cast<Outgoing*>(source->ptr);
      const std::size_t n = std::min(length, o.data.size() - o.sent);
      std::memcpy(buf, o.data.data() + o.sent, n);
      o.sent += n;
      if (o.sent == o.data.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (!o.end) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(session_, NGHTTP2_FLAG_END_STREAM, id, &provider);
  }
  std::size_t sent(std::int32_t id) { return outgoing_[id].sent; }

  // Trailer fields, ending the stream.
  void trailer(std::int32_t id, const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_submit_trailer(session_, id, nva.data(), nva.size());
  }

  // Bytes the server produced outside exchange().
  void receive(const std::string& bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

  // What the server still lets this client send on the connection.
  std::int32_t window() const { return nghttp2_session_get_remote_window_size(session_); }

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
  std::optional<std::uint32_t> goaway;  // its error code

 private:
  struct Outgoing {
    std::string data;
    std::size_t sent = 0;
    bool end = false;
  };
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Outgoing> outgoing_;
};

// A server whose waiting handlers (start, stop) stay unanswered: they are being handled.
struct Server {
  std::vector<std::int32_t> deferred;
  std::vector<std::pair<std::int32_t, HandlerCall>> calls;
  H2Protocol protocol{test::offline_hub(), H2Protocol::Hooks{[this](std::int32_t id, HandlerCall call) {
                        deferred.push_back(id);
                        calls.emplace_back(id, std::move(call));
                      }}};
  Server() { EXPECT_TRUE(protocol.start()); }
  // Runs the waiting handlers now and answers their streams.
  void answer_waiting() {
    for (auto& [id, call] : calls) protocol.complete(id, call());
    calls.clear();
  }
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

// Start bodies arriving on one connection: the window reopens only as bodies are handed on, not
// as they arrive.
TEST(H2Protocol, TheWindowReopensAsBodiesAreHandedOnNotAsTheyArrive) {
  Server server;
  Client client;
  ASSERT_TRUE(client.exchange(server.protocol));
  const std::int32_t full = client.window();
  ASSERT_EQ(full, static_cast<std::int32_t>(kH2ConnectionWindowSize));
  const std::int32_t first = client.request("POST", "/start", false);
  const std::int32_t second = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(first, std::string(600 * 1024, ' '), false);
  client.send(second, std::string(400 * 1024, ' '), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  // Held, not consumed: the window shrank by all of it.
  EXPECT_EQ(client.sent(first) + client.sent(second), 1000u * 1024);
  EXPECT_EQ(client.window(), full - 1000 * 1024);
  EXPECT_TRUE(client.answers.empty());

  // The first body ends (as spaces only, the route refuses it): handed on, its bytes reopen the
  // window.
  client.send(first, "", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[first].status, "400");
  EXPECT_EQ(client.window(), full - 400 * 1024);
  EXPECT_TRUE(client.answers.count(second) == 0);
}

// What a connection holds includes the heads its streams keep while their bodies arrive: a body
// that would take the connection past its bound is refused as too large, its stream reset, and
// its bytes go back to flow control; the other streams go on.
TEST(H2Protocol, ABodyPastTheConnectionsBoundIsRefusedAsTooLarge) {
  Server server;
  Client client;
  const std::string long_path = "/start?" + std::string(kMaxRequestHeadBytes - 200, 'q');
  const std::int32_t kept = client.request("POST", long_path, false);
  const std::int32_t also_kept = client.request("POST", long_path, false);
  const std::int32_t big = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(big, std::string(kMaxStartBodyBytes, ' '), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[big].status, "413");
  EXPECT_EQ(client.answers[big].body, "The request's body is too large");
  EXPECT_TRUE(client.answers[big].reset.has_value());
  client.send(kept, R"({"path":"","arg":""})", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[kept].status, "200");  // the start route ran
  EXPECT_FALSE(client.answers[also_kept].reset.has_value());
}

// The windows are what was announced; two states would leave the peer waiting for us while we
// wait for it. A body that fills its stream's window may still end (an empty frame) or go on (too
// large): a frame more of window lets it show which. Bodies that together fill the connection's
// window without one ending: the one that fills it is refused, and the others go on.
TEST(H2Protocol, WindowsThatBodiesFillAreSettledNotLeftShut) {
  Server server;
  Client client;
  ASSERT_TRUE(client.exchange(server.protocol));
  const std::int32_t exact = client.request("POST", "/start", false);
  const std::int32_t over = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(exact, std::string(kMaxStartBodyBytes, ' '), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.sent(exact), kMaxStartBodyBytes);
  client.send(exact, "", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[exact].status, "400") << "a body of the largest size is read whole";
  EXPECT_EQ(client.window(), static_cast<std::int32_t>(kH2ConnectionWindowSize)) << "nothing granted for good";

  client.send(over, std::string(kMaxStartBodyBytes + 1, ' '), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[over].status, "413");

  const std::int32_t first = client.request("POST", "/start", false);
  const std::int32_t second = client.request("POST", "/start", false);
  ASSERT_TRUE(client.exchange(server.protocol));
  client.send(first, std::string(600 * 1024, ' '), false);
  client.send(second, std::string(kH2ConnectionWindowSize - 600 * 1024, ' '), false);
  ASSERT_TRUE(client.exchange(server.protocol));
  // The client interleaves the two bodies' frames: whichever filled the window is refused.
  ASSERT_EQ(client.answers.count(first) + client.answers.count(second), 1u);
  const std::int32_t refused = client.answers.count(first) != 0 ? first : second;
  const std::int32_t goes_on = refused == first ? second : first;
  EXPECT_EQ(client.answers[refused].status, "413");
  client.send(goes_on, R"( {"path":"","arg":""})", true);
  ASSERT_TRUE(client.exchange(server.protocol));
  server.answer_waiting();
  ASSERT_TRUE(client.exchange(server.protocol));
  EXPECT_EQ(client.answers[goes_on].status, "200");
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
