// HTTP/2 session: frames from a peer in (after the connection preface), frames out, no sockets.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_hub.h"
#include "service/http/body_budget.h"
#include "service/http/h2_protocol.h"

namespace {
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A log answer's reader: giving way would close the connection, which the harness then does.
struct Reader final : helper::LogReader {
  explicit Reader(bool& closed) : closed(&closed) {}
  void give_way() noexcept override { *closed = true; }
  bool* closed;
};

void serve(const std::uint8_t* data, std::size_t size) {
  struct Deferred {
    std::int32_t id;
    std::weak_ptr<const helper::HandlerCall> call;
  };
  struct LogWait {
    std::int32_t id;
    helper::HandlerCall call;
    std::shared_ptr<helper::LogReader> reader;
  };
  std::vector<Deferred> deferred;
  std::vector<LogWait> log_waits;
  bool closed = false;  // a log answer gave way
  helper::H2Protocol protocol(
      helper::fuzz::hub(),
      helper::H2Protocol::Hooks{
          .defer =
              [&deferred](std::int32_t id, std::weak_ptr<const helper::HandlerCall> call) {
                deferred.push_back({id, std::move(call)});
              },
          .log_reader = [&closed] { return std::make_shared<Reader>(closed); },
          .wait_for_room =
              [&log_waits](std::int32_t id, helper::HandlerCall call, std::shared_ptr<helper::LogReader> reader) {
                log_waits.push_back({id, std::move(call), std::move(reader)});
              },
      });
  if (!protocol.start()) std::abort();

  // The log's waits run on a made-up clock: a pause between slices, the last attempt at the end.
  auto now = std::chrono::steady_clock::now();
  const auto attempt_waits = [&](bool last) {
    std::vector<LogWait> still;
    for (LogWait& w : log_waits) {
      if (!protocol.awaits_answer(w.id)) continue;  // reset meanwhile: nobody wants it
      if (auto response = w.call.attempt(w.reader, now, last)) {
        protocol.complete(w.id, std::move(*response));
      } else {
        if (last) std::abort();  // the last attempt always answers
        still.push_back(std::move(w));
      }
    }
    log_waits = std::move(still);
  };

  std::string input(kPreface);
  input.append(reinterpret_cast<const char*>(data), size);
  std::string out;
  // Feed the input in a few slices so frames cross read boundaries, answering deferred routes
  // between slices as the driver would (a call whose stream is gone is not run).
  const std::size_t slice = input.size() / 3 + 1;
  for (std::size_t at = 0; at < input.size(); at += slice) {
    const std::size_t n = std::min(slice, input.size() - at);
    if (!protocol.receive(reinterpret_cast<const std::uint8_t*>(input.data() + at), n)) return;
    if (!protocol.produce(out, SIZE_MAX)) return;
    for (Deferred& d : deferred) {
      if (const auto call = d.call.lock()) protocol.complete(d.id, (*call)());
    }
    deferred.clear();
    now += helper::kLogRoomRetry;
    attempt_waits(false);
    if (closed) return;
    if (!protocol.produce(out, SIZE_MAX)) return;
  }
  now += helper::kLogRoomWait;
  attempt_waits(true);
  if (closed) return;
  if (!protocol.produce(out, SIZE_MAX)) return;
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
