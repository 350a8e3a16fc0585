#pragma once
// The transport's limits and timings, each named once: what a peer may make us hold, and for
// how long.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "service/api/constants.h"

namespace helper {

// Connections the system may queue for us before we accept them.
inline constexpr int kListenBacklog = 128;
// Connections open at once. What one connection can be made to hold (a head being read, one read
// of pipelined bytes, the share of bodies that is its own, an HTTP/2 session's state) times this
// stays within a few tens of MiB. Past it, an idle connection gives way to a new one; while none
// is idle, new connections wait (see ConnectionSlots).
inline constexpr std::size_t kMaxOpenConnections = 512;

// A request head (request line and header fields) larger than this is answered 431: a local
// client never needs more, and the bound keeps a slow or hostile peer from growing our memory.
inline constexpr std::size_t kMaxRequestHeadBytes = std::size_t{16} * 1024;
// A connection gets this long to deliver each request head, and each piece of a start body;
// one that sends nothing, or too little, is closed so that idle peers cannot pile up. A request
// being handled is never timed.
inline constexpr std::chrono::seconds kIdleTimeout{30};
// A write that makes no progress for this long (a peer that stops reading, or an HTTP/2 peer
// that keeps its flow-control window shut) closes the connection, so that a peer cannot hold us
// and the answer we were sending.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// An HTTP/1 answer goes to the socket at most this many bytes per write. A write completes only
// once the system has taken all it was given (a Windows overlapped send of a whole 6 MiB answer
// completes with its last byte), so a bounded piece is what makes each wait for progress, not the
// whole transfer, the one kWriteTimeout bounds, and what lets a reader's progress be seen as the
// peer takes the answer in. The size the HTTP/2 writer makes ready at a time.
inline constexpr std::size_t kHttp1WritePieceBytes = 65536;
// The send buffer each connection's socket is given. What the system buffers for a peer is out
// of sight: a write that waits for room completes only once the peer has taken in a good part of
// the buffer (the system wakes a writer when about a third of its buffer is free). With the
// megabytes a system grows a buffer to on its own, a reader taking in its answer steadily showed
// no progress for a second and more, and was judged slow by the log (see kLogProgressWindow).
// This bound keeps the unseen part to a few tens of KiB on every system; a local peer still takes
// in at memory speed.
inline constexpr int kConnectionSendBufferBytes = 65536;
// After a final answer that leaves input unread, how long we drain the peer's remaining bytes
// before closing (see linger_close).
inline constexpr std::chrono::seconds kLingerTimeout{2};

// A chunk-size line of a chunked request body, with its extensions, larger than this is answered
// 400; the trailer section counts toward kMaxRequestHeadBytes (431). Without these bounds a peer
// could make us buffer an endless line or trailer.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;

// What one HTTP/2 connection holds for its streams together: the start bodies being read, and the
// head each of those streams keeps until its body is complete. Two requests of the largest size
// (a full head and a full body each) fit at once, so a client that uploads two starts side by
// side is served; past it, a body is refused as busy (it may be tried again), and what all
// connections hold is bounded by the shared body budget anyway.
inline constexpr std::size_t kH2ConnectionRequestBytes = 2 * (kMaxStartBodyBytes + kMaxRequestHeadBytes);

// HTTP/2 settings the server announces in its first SETTINGS frame.
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2MaxHeaderListSize = 16 * 1024 * 1024;
// The windows announced. A stream may send a whole body of the largest size ahead; its window
// reopens as its bytes arrive (the body's bound is counted, not left to the window). The
// connection's window reopens only as bodies are handed on or dropped, and nghttp2 returns it in
// updates of at least half the window; twice what the connection may hold, it can never be what
// keeps a peer waiting: what is neither held nor yet returned stays under half of it.
inline constexpr std::uint32_t kH2InitialWindowSize = 1024 * 1024;
inline constexpr auto kH2ConnectionWindowSize = static_cast<std::uint32_t>(2 * kH2ConnectionRequestBytes);
// Handlers that may wait for the hub (start, stop) waiting for a thread of their pool at once, over
// all connections: room for every stream of several connections, far more than clients that take
// turns on the one child need. Past it a request is answered busy instead of queued without end
// (open connections times their streams would allow tens of thousands).
inline constexpr std::size_t kMaxWaitingHandlers = 1024;

// Streams one connection may have open at once; more are refused by the protocol itself.
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 128;
// An HTTP/2 connection makes frames ready for sending about this many bytes at a time. Frames
// made while a request is still arriving (a refusal that must reach the peer before the rest of
// its head is skipped) are kept at most this large until the connection sends them.
inline constexpr std::size_t kH2OutputChunkBytes = 65536;

}  // namespace helper
