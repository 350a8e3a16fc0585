#pragma once
// Lines out of a LineSplitter as the tests and the fuzzer look at them: decoded, one call per
// chunk. The service keeps the raw lines of a read and decodes only those that stay in the log.
#include <string>
#include <string_view>
#include <type_traits>

#include "service/base/utf8.h"
#include "service/hub/line_splitter.h"

namespace helper::splitting {

// Hands `emit` the line whose raw bytes are `raw`: as a std::string, or, when it accepts a
// std::string_view, as a view valid only during the call (an ASCII line without a copy).
template <class Emit>
void emit_decoded(std::string_view raw, Emit& emit) {
  if constexpr (std::is_invocable_v<Emit&, std::string_view>) {
    if (is_ascii(raw)) {
      emit(raw);  // ASCII is valid UTF-8 as it stands
    } else {
      const std::string decoded = decode_utf8_lossy(raw);
      emit(std::string_view(decoded));
    }
  } else {
    emit(decode_utf8_lossy(raw));
  }
}

// Every line (or piece of one) that `chunk` completes, decoded.
template <class Emit>
void feed(LineSplitter& splitter, std::string_view chunk, Emit&& emit) {
  splitter.feed_raw(chunk, [&emit](std::string_view raw) { emit_decoded(raw, emit); });
}

// The unterminated rest at the end of the stream, decoded, unless it is empty.
template <class Emit>
void finish(LineSplitter& splitter, Emit&& emit) {
  splitter.finish_raw([&emit](std::string_view raw) { emit_decoded(raw, emit); });
}

}  // namespace helper::splitting
