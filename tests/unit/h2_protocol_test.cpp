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
#include "service/http/h2_fields.h"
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

  // Its head: the pseudo-header fields, the content type, then `extra`.
  std::int32_t request(const std::string& method, const std::string& path, bool end_stream, const Fields& extra = {},
                       const std::string& content_type = "application/json") {
    const std::string names[] = {":method", ":path", ":scheme", ":authority", "content-type"};
    const std::string values[] = {method, path, "http", "127.0.0.1:47890", content_type};
    std::vector<nghttp2_nv> nva;
    for (int i = 0; i < 5; ++i) nva.push_back(h2_field(names[i], values[i]));
    for (const auto& [name, value] : extra) nva.push_back(h2_field(name, value));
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

  // Resets a stream of its own, as a client that gives up on a request does.
  void reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Trailer fields, ending the stream.
  void trailer(std::int32_t id, const Fields& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields) nva.push_back(h2_field(name, value));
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
