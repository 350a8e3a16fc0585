// The HTTP/2 protocol core's session: nghttp2's callbacks, each stream's bookkeeping from its
// first header field to its close (its head counted, its body kept within bounds, its route run,
// its answer given), and the frames in and out. Its stall clock is in h2_stall_clock.cpp.
#include "service/http/h2_protocol.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "service/api/constants.h"
#include "service/base/ascii.h"
#include "service/http/body_budget.h"
#include "service/http/h2_fields.h"
#include "service/http/h2_stream.h"
#include "service/http/http1_writer.h"
#include "service/http/limits.h"

namespace helper {

namespace {

H2Protocol& self(void* user_data) { return *static_cast<H2Protocol*>(user_data); }

bool is_request_headers(const nghttp2_frame* frame) {
  return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
}

// Runs a callback's body for nghttp2: an exception (an allocation, a handler) must not unwind
// through its C frames, so it becomes the failure code that ends the session.
template <typename Body>
int guarded(Body&& body, int failure = NGHTTP2_ERR_CALLBACK_FAILURE) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

Response head_too_large() { return Response{431, kTextPlainUtf8, "The request's head is too large"}; }

// The GOAWAY error code for a failure that ends the session.
std::uint32_t goaway_code(ssize_t failure) {
  switch (failure) {
    case NGHTTP2_ERR_BAD_CLIENT_MAGIC:
      return NGHTTP2_PROTOCOL_ERROR;
    case NGHTTP2_ERR_FLOODED:
    case NGHTTP2_ERR_TOO_MANY_CONTINUATIONS:
      return NGHTTP2_ENHANCE_YOUR_CALM;
    default:
      return NGHTTP2_INTERNAL_ERROR;
  }
}

}  // namespace

H2Protocol::H2Protocol(Hub& hub, Hooks hooks)
    : hub_(hub),
      hooks_(std::move(hooks)),
      ledger_(request_body_budget(), kConnectionOwnBodyBytes, kH2ConnectionRequestBytes) {}

H2Protocol::~H2Protocol() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool H2Protocol::start() {
  nghttp2_session_callbacks* made_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&made_callbacks) != 0) return false;
  const std::unique_ptr<nghttp2_session_callbacks, decltype(&nghttp2_session_callbacks_del)> callbacks(
      made_callbacks, &nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &H2Protocol::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &H2Protocol::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &H2Protocol::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &H2Protocol::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &H2Protocol::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &H2Protocol::on_frame_send);
  nghttp2_option* made_option = nullptr;
  if (nghttp2_option_new(&made_option) != 0) return false;
  const std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> option(made_option, &nghttp2_option_del);
  // The connection's window reopens as the ledger says (a body's bytes once it is handed on or
  // dropped), through nghttp2_session_consume_connection; nghttp2 sends the WINDOW_UPDATE.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  if (nghttp2_session_server_new2(&session_, callbacks.get(), this, option.get()) != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2InitialWindowSize},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kH2MaxFrameSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kH2MaxHeaderListSize},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  // The connection window starts at 65,535 whatever the settings say; raise it at once.
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               static_cast<int32_t>(kH2ConnectionWindowSize)) == 0;
}

bool H2Protocol::receive(const std::uint8_t* data, std::size_t size) {
  for (;;) {
    const ssize_t n = nghttp2_session_mem_recv(session_, data, size);
    if (n < 0) {
      // The session cannot go on; tell the peer why before the connection closes. (nghttp2 queues
      // its own GOAWAY for the protocol errors it handles, and then takes no more input.)
      nghttp2_session_terminate_session(session_, goaway_code(n));
      return false;
    }
    const std::int32_t refused = std::exchange(refused_head_, 0);
    if (refused == 0) return true;
    // Paused at a head refused while it arrived: its answer goes out now, then the rest of the
    // input is read, the rest of that head skipped without being looked at.
    data += n;
    size -= static_cast<std::size_t>(n);
    if (!send_refusal_early(refused)) return false;
  }
}

bool H2Protocol::send_refusal_early(std::int32_t id) {
  // The answer has to be out while its stream is still open: skipping the rest of a head ends the
  // stream, and whatever of its answer was not sent by then is lost. A peer whose window holds it
  // back gets the status without the text.
  while (early_.size() < kH2OutputChunkBytes) {
    const Stream* s = stream(id);
    if (s == nullptr || s->answer_sent) break;
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    early_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool H2Protocol::produce(std::string& out, std::size_t limit) {
  if (!early_.empty()) {
    out.append(early_);
    std::string().swap(early_);
  }
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) {
      // Everything that could go out has: answer data still unsent waits for the peer's window.
      if (!has_unsent_answer()) {
        blocked_since_.reset();
      } else if (!blocked_since_) {
        blocked_since_ = Clock::now();
      }
      break;
    }
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool H2Protocol::end_idle() {
  if (session_ == nullptr || nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR) != 0) return false;
  ended_ = true;
  return true;
}

bool H2Protocol::handling() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second->deferred; });
}

bool H2Protocol::end_slow() {
  if (session_ == nullptr || nghttp2_session_terminate_session2(session_, last_processed_, NGHTTP2_NO_ERROR) != 0) {
    return false;
  }
  ended_ = true;
  return true;
}

bool H2Protocol::wants_read() const { return nghttp2_session_want_read(session_) != 0; }

bool H2Protocol::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

bool H2Protocol::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

H2Protocol::Stream* H2Protocol::stream(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int H2Protocol::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  if (!is_request_headers(frame)) return 0;
  return guarded([&] {
    H2Protocol& p = self(user_data);
    auto s = std::make_unique<Stream>();
    s->id = frame->hd.stream_id;
    s->waiting_since = Clock::now();
    p.streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  });
}

// Called for each field of a request's head or trailers, after nghttp2 has checked it.
int H2Protocol::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes, size_t name_length,
                          const uint8_t* value_bytes, size_t value_length, uint8_t, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return guarded([&] {
    H2Protocol& p = self(user_data);
    Stream* s = p.stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    if (const int rv = p.count_header(*s, name_length + value_length); rv != 0) return rv;
    if (is_request_headers(frame)) {
      p.take_header(*s, std::string_view(reinterpret_cast<const char*>(name_bytes), name_length),
                    std::string_view(reinterpret_cast<const char*>(value_bytes), value_length));
    }
    return 0;
  });
}

// A head past the bound is refused at the field that crosses it. A few kilobytes of HPACK can
// decode to hundreds of megabytes (fields that repeat one table entry), and nghttp2 checks every
// byte of a field before it reaches us: only a failure from this callback makes it skip the rest
// of the block, merely decoding it. That failure also resets the stream, so the answer is sent
// first: the callback pauses the session, receive sends the answer, and the next field of the
// block ends the stream's part in it (our own reset is already queued after the answer, so
// nghttp2 adds none).
int H2Protocol::count_header(Stream& s, std::size_t bytes) {
  if (s.head_refused) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  s.head_bytes += bytes;
  if (s.head_bytes <= kMaxRequestHeadBytes) return 0;
  s.head_refused = true;
  s.reading_body = false;
  release(s);
  if (s.answered || s.deferred) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  respond(s, head_too_large());
  refused_head_ = s.id;
  return NGHTTP2_ERR_PAUSE;
}

void H2Protocol::take_header(Stream& stream, std::string_view name, std::string_view value) {
  Stream* s = &stream;
  if (name == ":method") {
    s->method = value;
  } else if (name == ":path") {
    s->path = value;
  } else if (name == ":authority" || name == "host") {
    if (!is_loopback_authority(value)) s->has_foreign_host = true;
  } else if (name == "origin") {
    s->has_origin = true;
  } else if (name == "content-type") {
    if (!s->content_type) s->content_type = std::string(value);
  } else if (name == "content-length") {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc{} || end != value.data() + value.size()) {
      s->bad_content_length = true;
    } else {
      s->content_length = length;
    }
  } else if (name == "expect") {
    s->expects_continue = iequals(value, "100-continue");
  }
}

int H2Protocol::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return guarded([&] {
    H2Protocol& p = self(user_data);
    Stream* s = p.stream(frame->hd.stream_id);
    if (s == nullptr) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (is_request_headers(frame)) {
      if (s->head_refused) {
        s->head_done = true;
        s->request_ended = end_stream;
      } else {
        p.on_request_head(*s, end_stream);
      }
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
      p.on_request_end(*s);
    }
    return 0;
  });
}

int H2Protocol::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
                              void* user_data) {
  return guarded([&] {
    H2Protocol& p = self(user_data);
    Stream* s = p.stream(stream_id);
    if (s != nullptr && s->reading_body) {
      p.take_body_bytes(*s, data, length);
    } else {
      // Dropped at once (the request was answered, refused or reset): both windows get it back.
      p.ledger_.dropped(length);
      if (nghttp2_is_fatal(nghttp2_session_consume_stream(session, stream_id, length))) throw std::bad_alloc();
    }
    p.return_window();
    return 0;
  });
}

// The stream's own window reopens as its bytes arrive: the body's bound is counted, not left to
// the window, so a body of exactly the largest size can still end and a larger one shows itself.
// The connection's window gets the bytes back once the body is handed on or dropped.
void H2Protocol::take_body_bytes(Stream& s, const std::uint8_t* data, std::size_t length) {
  if (nghttp2_is_fatal(nghttp2_session_consume_stream(session_, s.id, length))) throw std::bad_alloc();
  const std::size_t needed = s.body.size() + length;
  if (needed > kMaxStartBodyBytes) {
    ledger_.dropped(length);
    refuse_body(s, true);
    return;
  }
  if (needed > s.body.capacity()) {
    const std::size_t expected =
        s.content_length ? std::min<std::uint64_t>(*s.content_length, kMaxStartBodyBytes) : kMaxStartBodyBytes;
    const std::size_t wanted = body_storage_for(needed, s.body.capacity(), expected);
    if (!ledger_.hold(s.holding, wanted - s.body.capacity())) {
      ledger_.dropped(length);
      refuse_body(s, false);
      return;
    }
    s.body.reserve(wanted);
    // (The standard allows more than was asked for: charge what was taken, or refuse.)
    if (s.body.capacity() > wanted && !ledger_.hold(s.holding, s.body.capacity() - wanted)) {
      ledger_.dropped(length);
      refuse_body(s, false);
      return;
    }
  }
  s.body.insert(s.body.end(), reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + length);
  ledger_.kept(s.holding, length);
  s.waiting_since = Clock::now();
}

// The rest of the body is discarded, and once the answer is out the peer is told to stop sending
// it (on_frame_send). Past the body's own bound it is too large; out of room, on this connection
// or in what all connections may hold, the service is busy: a client may try again.
void H2Protocol::refuse_body(Stream& s, bool too_large) {
  s.reading_body = false;
  release(s);
  if (too_large) {
    s.match->body_failed(BodyFailure{true, {}});
    dispatch(s);
  } else {
    respond(s, busy_refusal());
  }
}

// Once the answer is complete, a request body still flowing is of no use: tell the peer to stop
// sending it, as HTTP/2 provides.
int H2Protocol::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  return guarded([&] {
    Stream* s = self(user_data).stream(frame->hd.stream_id);
    if (s != nullptr) s->answer_sent = true;
    if (s != nullptr && !s->request_ended && !s->reset) {
      s->reset = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
}

int H2Protocol::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  return guarded([&] {
    H2Protocol& p = self(user_data);
    if (Stream* s = p.stream(stream_id); s != nullptr) p.release(*s);
    if (p.streams_.erase(stream_id) != 0 && p.streams_.empty()) p.idle_since_ = Clock::now();
    return 0;
  });
}

void H2Protocol::on_request_head(Stream& s, bool end_stream) {
  s.request_ended = end_stream;
  s.head_done = true;
  s.waiting_since = Clock::now();
  if (s.bad_content_length) {
    s.reset = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  RequestHead head;
  head.method = s.method;
  head.target = s.path;
  if (s.content_type) head.content_type = *s.content_type;
  head.content_length = s.content_length;
  head.has_origin = s.has_origin;
  head.has_foreign_host = s.has_foreign_host;
  s.match = std::make_unique<RouteMatch>(head, hub_);
  // The match keeps what it needs of the head while a body is read; a stream waiting for its
  // handler needs none of it.
  std::string().swap(s.path);
  s.content_type.reset();
  if (s.match->step() == RouteMatch::Step::ReadBody) {
    if (end_stream) {
      s.match->body_received({});
    } else {
      // The head is kept until the body is complete, and counts toward what the connection holds
      // (at its decoded size, more than the match keeps of it).
      if (!ledger_.hold(s.holding, s.head_bytes)) {
        respond(s, busy_refusal());
        return;
      }
      s.reading_body = true;
      if (s.expects_continue) {
        const nghttp2_nv nva[] = {h2_field(":status", "100")};
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, nva, std::size(nva), nullptr);
      }
      return;
    }
  }
  dispatch(s);
}

void H2Protocol::on_request_end(Stream& s) {
  s.request_ended = true;
  if (!s.reading_body) return;
  s.reading_body = false;
  s.match->body_received(std::string_view(s.body.data(), s.body.size()));
  // Handed on: the window reopens for the body's bytes, while the share held for them stays
  // until the answer (a start's parameters are made of them).
  ledger_.handed_on(s.holding);
  std::vector<char>().swap(s.body);
  return_window();
  dispatch(s);
}

void H2Protocol::release(Stream& s) {
  ledger_.release(s.holding);
  std::vector<char>().swap(s.body);
  return_window();
}

void H2Protocol::return_window() {
  // Only an allocation can fail here; it ends the session like any failure in a callback.
  if (const std::size_t owed = ledger_.take_owed();
      owed != 0 && nghttp2_is_fatal(nghttp2_session_consume_connection(session_, owed))) {
    throw std::bad_alloc();
  }
}

void H2Protocol::dispatch(Stream& s) {
  if (s.answered || s.deferred) return;
  last_processed_ = std::max(last_processed_, s.id);
  if (s.match->step() != RouteMatch::Step::Run) {
    respond(s, s.match->refusal());
    return;
  }
  HandlerCall call = s.match->take_call();
  if (call.waits_for_room()) {
    s.log_reader = hooks_.log_reader();
    if (auto response = call.attempt(s.log_reader, Clock::now(), false)) {
      respond(s, std::move(*response));
    } else {
      s.deferred = true;
      hooks_.wait_for_room(s.id, std::move(call), s.log_reader);
    }
  } else if (!call.may_block()) {
    respond(s, call());
  } else {
    s.pending = std::make_shared<const HandlerCall>(std::move(call));
    s.deferred = true;
    hooks_.defer(s.id, s.pending);
  }
}

void H2Protocol::complete(std::int32_t stream_id, Response response) {
  if (Stream* s = stream(stream_id); s != nullptr && s->deferred) {
    s->deferred = false;
    respond(*s, std::move(response));
  }
}

bool H2Protocol::awaits_answer(std::int32_t stream_id) {
  const Stream* s = stream(stream_id);
  return s != nullptr && s->deferred && !s->reset;
}

void H2Protocol::respond(Stream& s, Response response) {
  if (s.answered) return;
  last_processed_ = std::max(last_processed_, s.id);
  s.answered = true;
  s.pending.reset();
  release(s);
  s.status = std::to_string(response.status);
  s.length = std::to_string(response.body.size());
  if (s.method != "HEAD") s.response_body = std::move(response.body);
  nghttp2_nv nva[4];
  std::size_t n = 0;
  nva[n++] = h2_field(":status", s.status);
  if (!response.content_type.empty()) nva[n++] = h2_field("content-type", response.content_type);
  nva[n++] = h2_field("content-length", s.length);
  nva[n++] = h2_field("date", http_date());
  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                              nghttp2_data_source* source, void* user_data) -> ssize_t {
    // A failure here resets this stream only.
    return guarded(
        [&] {
          Stream& st = *static_cast<Stream*>(source->ptr);
          const std::size_t count = std::min(length, st.response_body.size() - st.sent);
          std::memcpy(buf, st.response_body.data() + st.sent, count);
          st.sent += count;
          if (st.log_reader) st.log_reader->progressed(st.sent);
          if (st.sent == st.response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
          if (count != 0) self(user_data).blocked_since_.reset();  // the answer moves
          return static_cast<int>(count);
        },
        NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
  };
  // The log's answer begins here, whatever the peer's window lets go at first: it is judged from now.
  if (s.log_reader) s.log_reader->progressed(0);
  nghttp2_submit_response(session_, s.id, nva, n, s.response_body.empty() ? nullptr : &provider);
}

}  // namespace helper
