// HTTP/2 session: frames from a peer in (after the connection preface), frames out, no sockets.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_hub.h"
#include "service/http/body_budget.h"
#include "service/http/h2_protocol.h"

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

void serve(const std::uint8_t* data, std::size_t size) {
  struct Deferred {
    std::int32_t id;
    helper::HandlerCall call;
  };
  std::vector<Deferred> deferred;
  helper::H2Protocol protocol(helper::fuzz::hub(),
                              helper::H2Protocol::Hooks{[&deferred](std::int32_t id, helper::HandlerCall call) {
                                deferred.push_back({id, std::move(call)});
                              }});
  if (!protocol.start()) std::abort();

  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  std::string out;
  // Feed the input in a few slices so frames cross read boundaries, answering deferred routes
  // between slices as the driver would.
  const std::size_t slice = input.size() / 3 + 1;
  for (std::size_t at = 0; at < input.size(); at += slice) {
    const std::size_t n = std::min(slice, input.size() - at);
    if (!protocol.receive(reinterpret_cast<const std::uint8_t*>(input.data() + at), n)) return;
    if (!protocol.produce(out, SIZE_MAX)) return;
    for (Deferred& d : deferred) protocol.complete(d.id, d.call());
    deferred.clear();
    if (!protocol.produce(out, SIZE_MAX)) return;
  }
  // Whatever the peer left waiting is judged once its time has passed, as the driver's alarm
  // would: streams it stalled are reset, or the connection is to be closed.
  if (const auto due = protocol.next_due()) {
    if (!protocol.expire(*due + std::chrono::seconds(1))) return;
    if (!protocol.produce(out, SIZE_MAX)) return;
  }
  // What went out is whole frames, none larger than the peer allows by default, starting with
  // the server's SETTINGS frame.
  if (out.size() < 9 || out[3] != 0x04) std::abort();
  for (std::size_t at = 0; at < out.size();) {
    if (out.size() - at < 9) std::abort();
    const auto byte = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(out[at + i])); };
    const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
    if (length > 16384 || out.size() - at - 9 < length) std::abort();
    at += 9 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  serve(data, size);
  // Whatever the connection held of bodies and heads went back with it.
  if (helper::request_body_budget().in_use() != 0) std::abort();
  return 0;
}
