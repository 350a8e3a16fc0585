#pragma once
// Fixed facts of the control API, each named once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace helper {

inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 47890;
inline constexpr std::string_view kListenEndpoint = "127.0.0.1:47890";
inline constexpr int kListenBacklog = 128;

inline constexpr std::string_view kPingReply = "2024125";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

// A request head (request line and header fields) larger than this is answered 431: a local
// client never needs more, and the bound keeps a slow or hostile peer from growing our memory.
inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
// The start body is two paths; 1 MiB is far beyond any real one and bounds what we buffer.
inline constexpr std::size_t kMaxStartBodyBytes = 1024 * 1024;

// A connection gets this long to deliver each request head, and each piece of a start body;
// one that sends nothing, or too little, is closed so that idle peers cannot pile up. A request
// being handled is never timed.
inline constexpr std::chrono::seconds kIdleTimeout{30};

// HTTP/2 settings the server announces in its first SETTINGS frame.
inline constexpr std::uint32_t kH2InitialWindowSize = 1024 * 1024;
inline constexpr std::uint32_t kH2ConnectionWindowSize = 1024 * 1024;
inline constexpr std::uint32_t kH2MaxFrameSize = 16384;
inline constexpr std::uint32_t kH2MaxHeaderListSize = 16 * 1024 * 1024;
// Streams one connection may have open at once; more are refused by the protocol itself.
inline constexpr std::uint32_t kH2MaxConcurrentStreams = 128;

}  // namespace helper
