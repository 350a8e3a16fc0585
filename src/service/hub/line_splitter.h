#pragma once
// Cutting a child's standard-error bytes into log lines: a pure component (byte chunks in, lines
// out), apart from pipes and threads so that it can be tested and fuzzed on its own.
#include <cstddef>
#include <string>
#include <string_view>

#include "service/base/utf8.h"

namespace helper {

// A child's line longer than this becomes several log entries of at most this many bytes each:
// a child writing endlessly without a line feed must not make us collect it whole (and copy it
// into every read of the log). Lines up to this length stay whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

// Cuts a byte stream, given in chunks of any size, into lines. A line ends at a line feed, which
// is removed together with one carriage return directly before it; a carriage return anywhere
// else stays. Each line is decoded with decode_utf8_lossy, so a child writing its code page's
// bytes still has every line captured. A line whose decoded text would exceed kMaxLineBytes is
// cut, at a character boundary, into pieces of at most that size, each emitted as soon as it is
// complete; how the stream is chunked does not change where.
class LineSplitter {
 public:
  // Emits every line (or piece of one) that `chunk` completes, in order, and keeps the
  // unterminated rest. Each is handed over as its raw bytes, not yet decoded: the line is their
  // decode_utf8_lossy. The view points into `chunk` when the line lies wholly in it, else into
  // the splitter's own storage, valid only during the call. A caller that keeps only some lines
  // decodes only those.
  template <class RawEmit>
  void feed_raw(std::string_view chunk, RawEmit&& emit) {
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      if (line_.empty()) {
        // The whole line lies in this chunk (the usual case): cut it from there, without a
        // detour through the collector.
        std::string_view line = chunk.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
          line.remove_suffix(1);
        }
        emit_whole(line, emit);
      } else {
        collect(chunk.substr(0, end), emit);
        if (!line_.empty() && line_.back() == '\r') {
          line_.pop_back();
        }
        emit_whole(line_, emit);
        clear_line();
      }
      chunk.remove_prefix(end + 1);
    }
    collect(chunk, emit);
  }

  // End of the stream: emits the unterminated rest as a line of its own, unless it is empty, as
  // feed_raw gives lines.
  template <class RawEmit>
  void finish_raw(RawEmit&& emit) {
    if (!line_.empty()) {
      emit_whole(line_, emit);
      clear_line();
    }
  }

  // Bytes collected for the line not yet complete (always less than kMaxLineBytes + 4).
  std::size_t pending() const { return line_.size(); }

  // Where a line must be cut: the length of its longest prefix that ends at a character boundary
  // and decodes to at most kMaxLineBytes; the whole line when it fits.
  static std::size_t cut_point(std::string_view line);

 private:
  // Collected bytes beyond which the first piece of the line is settled: a character (or
  // ill-formed sequence) starting before kMaxLineBytes ends within the next 4 bytes.
  static constexpr std::size_t kSettled = kMaxLineBytes + 4;

  // Adds bytes of an unfinished line, emitting (raw) each piece that becomes settled.
  template <class RawEmit>
  void collect(std::string_view bytes, RawEmit& emit) {
    while (line_.size() + bytes.size() >= kSettled) {
      const std::size_t take = kSettled - line_.size();
      line_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      const std::size_t cut = cut_point(line_);
      emit(std::string_view(line_).substr(0, cut));
      line_.erase(0, cut);
    }
    line_.append(bytes);
  }

  // Emits (raw) a complete line, in pieces when it is too long.
  template <class RawEmit>
  static void emit_whole(std::string_view line, RawEmit& emit) {
    for (;;) {
      const std::size_t cut = cut_point(line);
      emit(line.substr(0, cut));
      if (cut == line.size()) return;
      line.remove_prefix(cut);
    }
  }

  void clear_line();

  std::string line_;
};

}  // namespace helper
