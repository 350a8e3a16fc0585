#pragma once
// One HTTP/2 stream as the protocol core keeps it, from its first header field to its close:
// what is known of the request, what it holds, how far its answer has gone, and since when it
// has waited for its peer. Private to H2Protocol's own files (h2_protocol.cpp, h2_stall_clock.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/api/routes.h"
#include "service/http/h2_body_ledger.h"
#include "service/http/h2_protocol.h"

namespace helper {

struct H2Protocol::Stream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  bool has_origin = false;
  bool has_foreign_host = false;
  bool expects_continue = false;
  bool bad_content_length = false;

  std::unique_ptr<RouteMatch> match;
  bool reading_body = false;
  std::vector<char> body;

  bool head_done = false;  // the request's header block is complete
  // Decoded bytes of its header fields so far (names and values, pseudo-headers and trailers
  // included), checked against kMaxRequestHeadBytes field by field.
  std::size_t head_bytes = 0;
  bool head_refused = false;  // answered 431 while its head arrived; the rest of it is skipped
  // What it holds of the connection's bound: its kept head while its body arrives, then its
  // body's storage until the answer (the body's bytes, or the parameters made of them).
  H2BodyLedger::Stream holding;
  bool reset = false;  // we reset it; it closes once that frame is out
  // When the stream last heard from its peer while waiting for it (head or body).
  H2Protocol::Clock::time_point waiting_since{};

  bool request_ended = false;
  bool deferred = false;  // a waiting handler will answer
  // The call of a handler that waits for the pool: held here alone, so that it is let go (and
  // not run) when the stream goes before a thread takes it.
  std::shared_ptr<const HandlerCall> pending;
  bool answered = false;
  std::string status;
  std::string length;
  std::shared_ptr<LogReader> log_reader;  // of a log answer: told how far it has gone
  Body response_body;
  std::size_t sent = 0;
  bool answer_sent = false;  // the answer's last frame is out
};

// Waiting for the peer: its head is still arriving, or the body the route asked for.
inline bool waits_for_peer(const H2Protocol::Stream& s) { return !s.reset && (!s.head_done || s.reading_body); }

inline bool has_unsent_data(const H2Protocol::Stream& s) { return s.answered && s.sent < s.response_body.size(); }

}  // namespace helper
