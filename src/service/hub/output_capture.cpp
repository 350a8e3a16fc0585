#include "service/hub/output_capture.h"

#include <exception>
#include <memory>
#include <span>
#include <thread>

namespace helper {

void capture_output(PipeReader pipe, LogRing& log) {
  // On the heap: a reader thread's stack is small on some systems.
  const auto storage = std::make_unique<char[]>(kCaptureBufferSize);
  const std::span<char> buffer(storage.get(), kCaptureBufferSize);
  LineSplitter lines;
  // Lines are copied into the log's own storage, which a full log reuses: no allocation per line.
  const auto append = [&log](std::string_view line) { log.append_copy(line); };
  for (;;) {
    const auto result = pipe.read(buffer);
    switch (result.status) {
      case PipeReader::Status::data:
        lines.feed(std::string_view(buffer.data(), result.size), append);
        break;
      case PipeReader::Status::end:
        lines.finish(append);
        return;
      case PipeReader::Status::error:
        return;  // the unfinished line is dropped
    }
  }
}

namespace {

// The reader thread owns its share of the log for its whole life (by value, on purpose).
void run_output_reader(PipeReader pipe,
                       std::shared_ptr<LogRing> log) noexcept {  // NOLINT(performance-unnecessary-value-param)
  try {
    capture_output(std::move(pipe), *log);
  } catch (...) {
    // Out of memory for a line or an entry: this reader ends quietly, like at a read error; the
    // exception must not leave the thread.
  }
}

}  // namespace

bool start_output_reader(PipeReader&& pipe, std::shared_ptr<LogRing> log) {
  try {
    std::thread(run_output_reader, std::move(pipe), std::move(log)).detach();
    return true;
  } catch (const std::exception&) {
    // std::system_error when the system has no thread for us, std::bad_alloc for its state.
    return false;
  }
}

}  // namespace helper
