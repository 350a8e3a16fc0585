#pragma once
// The two ends the HTTP/2 protocol tests drive, without sockets: an nghttp2 client session that
// records what each stream got, and a server whose waiting handlers stay unanswered until the
// test runs them.
#include "service/http/ssize.h"  // before nghttp2.h

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/http/h2_fields.h"
#include "service/http/h2_protocol.h"
#include "test_support.h"

namespace helper::h2test {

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

// A server whose waiting handlers (start, stop) stay unanswered until the test runs them, and
// whose log answers that wait for room are attempted again when the test says, on its clock.
struct Server {
  struct LogWait {
    std::int32_t id;
    HandlerCall call;
    std::shared_ptr<LogReader> reader;
  };
  std::vector<std::int32_t> deferred;
  std::vector<std::pair<std::int32_t, std::weak_ptr<const HandlerCall>>> calls;
  std::vector<LogWait> log_waits;
  std::vector<std::shared_ptr<test::CountingReader>> log_readers;  // every log answer's, in order
  H2Protocol protocol;

  explicit Server(Hub& hub = test::offline_hub())
      : protocol(hub, H2Protocol::Hooks{
                          .defer =
                              [this](std::int32_t id, std::weak_ptr<const HandlerCall> call) {
                                deferred.push_back(id);
                                calls.emplace_back(id, std::move(call));
                              },
                          .log_reader =
                              [this] {
                                log_readers.push_back(std::make_shared<test::CountingReader>());
                                return log_readers.back();
                              },
                          .wait_for_room =
                              [this](std::int32_t id, HandlerCall call, std::shared_ptr<LogReader> reader) {
                                log_waits.push_back({id, std::move(call), std::move(reader)});
                              },
                      }) {
    EXPECT_TRUE(protocol.start());
  }
  // Runs the waiting handlers whose streams still hold them, and answers those streams.
  void answer_waiting() {
    for (auto& [id, weak] : calls) {
      if (const auto call = weak.lock()) protocol.complete(id, (*call)());
    }
    calls.clear();
  }
  // Attempts the log answers that wait for room at `now` (the last attempt when `last`), as the
  // driver does after each pause; those whose streams are gone are dropped. Returns how many
  // still wait.
  std::size_t attempt_log_waits(std::chrono::steady_clock::time_point now, bool last = false) {
    std::vector<LogWait> still;
    for (LogWait& w : log_waits) {
      if (!protocol.awaits_answer(w.id)) continue;
      if (auto response = w.call.attempt(w.reader, now, last)) {
        protocol.complete(w.id, std::move(*response));
      } else {
        still.push_back(std::move(w));
      }
    }
    log_waits = std::move(still);
    return log_waits.size();
  }
};

}  // namespace helper::h2test
