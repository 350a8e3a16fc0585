#pragma once
// One HTTP/2 server connection without I/O: bytes in, frames out. nghttp2 does the framing,
// HPACK and flow control and enforces the protocol's rules; this class maps streams onto the
// route table. The socket driver (http2_session) and the fuzzing harness both sit on it.
//
// It also keeps what the connection waits for from its peer, and since when: a request head or
// body that stops arriving, a flow-control window kept shut while an answer waits, a connection
// without streams. The driver owns the timer: it arms it for next_due() and calls expire() then
// (that stall clock is h2_stall_clock.cpp; each stream's state is h2_stream.h).
//
// What a peer can make it hold is bounded: each request head is counted as it is decoded and
// refused (431) past kMaxRequestHeadBytes, before the rest of it is looked at; a body past
// kMaxStartBodyBytes is refused as too large (413); the start bodies of all streams, with the
// heads those streams keep meanwhile, stay within kH2ConnectionRequestBytes and draw on the
// process-wide request_body_budget() beyond the connection's own kConnectionOwnBodyBytes, and a
// body that finds no room there is refused as busy (503). Flow control is kept apart from those
// bounds (H2BodyLedger): every byte of DATA received goes back to the peer's window through
// nghttp2's consume calls, a body's bytes once it is handed on or dropped.
//
// No exception leaves a callback into nghttp2's C code: a callback that fails reports
// NGHTTP2_ERR_CALLBACK_FAILURE, which ends this session (receive or produce returns false) and
// with it only this connection.
#include "service/http/ssize.h"  // before nghttp2.h

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "service/api/routes.h"
#include "service/http/h2_body_ledger.h"

namespace helper {

class H2Protocol {
 public:
  // What the driver does for the routes that cannot be answered at once; all three are needed.
  struct Hooks {
    // A handler that may block: the driver runs it elsewhere and later calls complete(). The
    // stream owns the call until its answer: once it is reset or closed, the call is let go, and
    // a driver that has not run it yet must not (run_handler's withdrawable form).
    std::function<void(std::int32_t stream_id, std::weak_ptr<const HandlerCall> call)> defer;
    // The reader of a log answer (one that can close the connection).
    std::function<std::shared_ptr<LogReader>()> log_reader;
    // The later attempts of a log answer that has to wait for room, which end in complete().
    std::function<void(std::int32_t stream_id, HandlerCall call, std::shared_ptr<LogReader> reader)> wait_for_room;
  };
  using Clock = std::chrono::steady_clock;

  H2Protocol(Hub& hub, Hooks hooks);
  ~H2Protocol();
  H2Protocol(const H2Protocol&) = delete;
  H2Protocol& operator=(const H2Protocol&) = delete;

  // Queues the server's SETTINGS and the connection window update. False: no session.
  bool start();
  // Feeds bytes from the peer (starting with the connection preface). False: fatal; a GOAWAY
  // telling why is queued when the session can still make one, so produce what is left, send it,
  // then close.
  bool receive(const std::uint8_t* data, std::size_t size);
  // Appends frames ready to be sent to `out`, about `limit` bytes at most. False: fatal, close.
  bool produce(std::string& out, std::size_t limit);
  // The answer of a deferred route; ignored when the stream has gone meanwhile.
  void complete(std::int32_t stream_id, Response response);
  // Whether the stream still waits for the answer of a deferred route (not reset, not closed).
  bool awaits_answer(std::int32_t stream_id);

  // When the connection is next due to be judged: the earliest moment a wait for the peer runs
  // out. Empty while nothing is waited for (every open stream is being handled).
  std::optional<Clock::time_point> next_due() const;
  // Judges the waits at `now`: a stream whose head or body stopped arriving is reset (its frame
  // queued for produce); a session without streams for too long ends as end_idle does (see
  // ended()), so that its peer learns from the GOAWAY that nothing it sends now is processed.
  // False: close the connection (an answer held by a shut window, or only stalled streams left).
  bool expire(Clock::time_point now);

  // No stream open: the connection waits for its peer with nothing under way.
  bool idle() const { return streams_.empty(); }
  // Ends an idle session: queues GOAWAY (NO_ERROR) naming the last stream processed, and takes no
  // more input. False: no session.
  bool end_idle();
  // A stream's handler runs (the service's own work, a log answer's wait for room included).
  bool handling() const;
  // Ends a session whose peer is too slow while others wait: queues GOAWAY (NO_ERROR) naming the
  // last stream processed (whose request reached its route), so that the peer knows every later
  // one was not, and takes no more input. False: no session.
  bool end_slow();
  // The session has been ended by end_idle or end_slow (or the idle time): nothing more is timed;
  // the driver sends the GOAWAY and closes gracefully.
  bool ended() const { return ended_; }

  bool wants_read() const;
  bool wants_write() const;
  // Nothing more to read or to send: the connection can be closed.
  bool finished() const;

  struct Stream;

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);

  Stream* stream(std::int32_t id);
  int count_header(Stream& s, std::size_t bytes);
  bool send_refusal_early(std::int32_t id);
  void take_header(Stream& s, std::string_view name, std::string_view value);
  // Keeps a piece of the body `s` is reading, or refuses the request when the body grows past
  // its bound (too large) or finds no room (busy).
  void take_body_bytes(Stream& s, const std::uint8_t* data, std::size_t length);
  // Ends the reading of the body of `s` with a refusal: too large, or busy.
  void refuse_body(Stream& s, bool too_large);
  // Drops what `s` holds; its body's bytes go back to the window.
  void release(Stream& s);
  // Returns to the peer's connection window what the ledger owes it.
  void return_window();
  void on_request_head(Stream& s, bool end_stream);
  void on_request_end(Stream& s);
  void dispatch(Stream& s);
  void respond(Stream& s, Response response);
  bool has_unsent_answer() const;

  Hub& hub_;
  Hooks hooks_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  // What the streams hold together (bodies and kept heads), and what the window is owed.
  H2BodyLedger ledger_;
  // A stream whose head was refused while it was being decoded: its answer goes out before the
  // rest of the head is read (see receive).
  std::int32_t refused_head_ = 0;
  // Frames made in receive, sent ahead of anything produce makes.
  std::string early_;
  // Since when no stream has been open (while none is).
  Clock::time_point idle_since_ = Clock::now();
  bool ended_ = false;  // see ended()
  // The last stream whose request reached its route (answered, refused, or being handled).
  std::int32_t last_processed_ = 0;
  // Since when an answer has had data to send that the peer's window held back; reset by every
  // piece of answer data that goes out.
  std::optional<Clock::time_point> blocked_since_;
};

}  // namespace helper
