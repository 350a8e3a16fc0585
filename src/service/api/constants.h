#pragma once
// Fixed facts of the control API, each named once. The transport's own limits are in
// http/limits.h.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace helper {

inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kListenPort = 47890;
inline constexpr std::string_view kListenEndpoint = "127.0.0.1:47890";
// The port as written in the endpoint (and in the Host our client sends).
inline constexpr std::string_view kListenPortText = kListenEndpoint.substr(kListenAddress.size() + 1);

constexpr bool endpoint_matches_address_and_port() {
  std::uint32_t port = 0;
  for (const char c : kListenPortText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return kListenEndpoint.substr(0, kListenAddress.size()) == kListenAddress &&
         kListenEndpoint[kListenAddress.size()] == ':' && port == kListenPort;
}
static_assert(endpoint_matches_address_and_port());

inline constexpr std::string_view kPingReply = "2024125";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextPlain = "text/plain";

// The start body is two paths; 1 MiB is far beyond any real one and bounds what we buffer.
inline constexpr std::size_t kMaxStartBodyBytes = std::size_t{1024} * 1024;

}  // namespace helper
