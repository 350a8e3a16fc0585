#pragma once
// Cutting a child's standard-error bytes into log lines: a pure component (byte chunks in, lines
// out), apart from pipes and threads so that it can be tested and fuzzed on its own.
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "service/base/utf8.h"

namespace helper {


// Cuts a byte stream, given in chunks of any size, into lines. A line ends at a line feed, which
// is removed together with one carriage return directly before it; a carriage return anywhere
// else stays. Each line is decoded with decode_utf8_lossy, so a child writing its code page's
// bytes still has every line captured.
class LineSplitter {
 public:
  // Emits every line that `chunk` completes, in order; keeps the unterminated rest. `emit` takes
  // the line as a std::string, or, when it accepts a std::string_view, as a view that is valid
  // only during the call: then a line that is ASCII is handed over without a copy.
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      if (line_.empty()) {
        // The whole line lies in this chunk (the usual case): decode it from there, without a
        // detour through the collector.
        std::string_view line = chunk.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
        }
        emit_line(line, emit);
      } else {
        line_.append(chunk.data(), end);
        if (line_.back() == '\r') {
          line_.pop_back();
        }
        if constexpr (std::is_invocable_v<Emit&, std::string_view>) {
          emit_line(line_, emit);
          clear_line();
        } else {
          emit(take_line());
        }
      }
      chunk.remove_prefix(end + 1);
    }
    line_.append(chunk);
  }

  // End of the stream: emits the unterminated rest as a line of its own, unless it is empty.
  template <class Emit>
  void finish(Emit&& emit) {
    if (!line_.empty()) {
      emit(take_line());
    }
  }

  // Bytes collected for the line not yet complete.
  std::size_t pending() const { return line_.size(); }

 private:
  template <class Emit>
  static void emit_line(std::string_view line, Emit& emit) {
    if constexpr (std::is_invocable_v<Emit&, std::string_view>) {
      if (is_ascii(line)) {
        emit(line);  // ASCII is valid UTF-8 as it stands
      } else {
        const std::string decoded = decode_utf8_lossy(line);
        emit(std::string_view(decoded));
      }
    } else {
      emit(decode_utf8_lossy(line));
    }
  }

  std::string take_line();
  void clear_line();

  std::string line_;
};

}  // namespace helper
