#pragma once
// The output reader of a child: its standard-error pipe cut into lines, each line appended to the
// log. The cutting is a pure component (LineSplitter) so that it can be tested and fuzzed apart
// from pipes and threads.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "service/hub/log_ring.h"
#include "service/process/process.h"

namespace helper {

// Bytes read from the pipe at a time.
inline constexpr std::size_t kCaptureBufferSize = 8192;

// `bytes` as valid UTF-8: each maximal subpart of an ill-formed sequence becomes one U+FFFD
// (the substitution Unicode recommends, also the one browsers use); valid input is unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Cuts a byte stream, given in chunks of any size, into lines. A line ends at a line feed, which
// is removed together with one carriage return directly before it; a carriage return anywhere
// else stays. Each line is decoded with decode_utf8_lossy, so a child writing its code page's
// bytes still has every line captured.
class LineSplitter {
 public:
  // Emits every line that `chunk` completes, in order; keeps the unterminated rest.
  template <class Emit>
  void feed(std::string_view chunk, Emit&& emit) {
    for (auto end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n')) {
      line_.append(chunk.data(), end);
      if (!line_.empty() && line_.back() == '\r') {
        line_.pop_back();
      }
      emit(take_line());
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
  std::string take_line();

  std::string line_;
};

// The body of an output reader: reads `pipe` in kCaptureBufferSize pieces until the stream ends
// (then the unterminated rest is appended too) or a read fails (then it is dropped), appending
// each line to `log`. Closes the pipe when it returns.
void capture_output(PipeReader pipe, LogRing& log);

// Starts capture_output on a detached thread of its own; false when no thread could be created
// (the pipe is closed then). The reader shares the ownership of `log`, so the log outlives it.
bool start_output_reader(PipeReader&& pipe, std::shared_ptr<LogRing> log);

}  // namespace helper
