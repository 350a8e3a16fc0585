#include "service/hub/output_capture.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service/base/utf8.h"
#include "service/process/pipe_stream.h"

namespace helper {

namespace {

// The lines of one read. Only the last kLogCapacity of them can be in the log once the read's
// lines are in, so only those are kept (and decoded); the rest are counted out as they come.
// Lives on the stack of the handler that takes the read: its views point into the read buffer.
class ReadBatch {
 public:
  explicit ReadBatch(std::string_view chunk) : chunk_(chunk) {}

  // A raw line from LineSplitter::feed_raw: kept as a view while it lies in the chunk, else (the
  // splitter's own storage, valid only during the call) as a copy.
  void add(std::string_view raw) {
    Entry& entry = entries_[next_];
    const bool in_chunk = !raw.empty() && raw.data() >= chunk_.data() && raw.data() < chunk_.data() + chunk_.size();
    if (in_chunk || raw.empty()) {
      entry.view = raw;
      entry.owned = false;
    } else {
      entry.copy.assign(raw);
      entry.owned = true;
    }
    next_ = (next_ + 1) % kLogCapacity;
    if (count_ < kLogCapacity) ++count_;
  }

  // Decodes the kept lines and appends them to `log` under one lock.
  void commit(LogRing& log) {
    if (count_ == 0) return;
    std::array<std::string_view, kLogCapacity> texts;
    std::array<std::string, kLogCapacity> decoded;
    const std::size_t first = (next_ + kLogCapacity - count_) % kLogCapacity;
    for (std::size_t i = 0; i < count_; ++i) {
      const Entry& entry = entries_[(first + i) % kLogCapacity];
      const std::string_view raw = entry.owned ? std::string_view(entry.copy) : entry.view;
      if (is_ascii(raw)) {
        texts[i] = raw;  // ASCII is valid UTF-8 as it stands
      } else {
        decoded[i] = decode_utf8_lossy(raw);
        texts[i] = decoded[i];
      }
    }
    log.append_copies(std::span<const std::string_view>(texts.data(), count_));
    count_ = 0;
    next_ = 0;
  }

 private:
  struct Entry {
    std::string_view view;
    std::string copy;
    bool owned = false;
  };
  std::string_view chunk_;
  std::array<Entry, kLogCapacity> entries_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// The buffer the busy pipes of one thread are read into, in turn: allocated at the first busy
// pipe, kept for the life of the thread.
std::span<char> busy_buffer() {
  thread_local std::unique_ptr<char[]> storage;
  if (!storage) storage = std::make_unique_for_overwrite<char[]>(kCaptureBufferSize);
  return {storage.get(), kCaptureBufferSize};
}

// One child's pipe being read: owned by the read under way (its handler holds it), so it ends
// with the last read. A small read waits on the pipe; when it comes back full the pipe is busy,
// and what it holds is taken at once, a whole pipe buffer per read, up to a turn's worth.
class PipeCapture : public std::enable_shared_from_this<PipeCapture> {
 public:
  PipeCapture(const boost::asio::any_io_executor& executor, std::shared_ptr<LogRing> log, std::function<void()> ended)
      : stream_(executor), log_(std::move(log)), ended_(std::move(ended)) {}

  PipeStream& stream() { return stream_; }

  // The first read, on the executor.
  void start() noexcept {
    try {
      read_next();
    } catch (...) {
      finish();  // no memory for the read: as a failed one
    }
  }

 private:
  void read_next() {
    stream_.async_read_some(boost::asio::buffer(waiting_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                              self->on_read(error, size);
                            });
  }

  void on_read(const boost::system::error_code& error, std::size_t size) noexcept {
    try {
      switch (classify_pipe_read(error, size)) {
        case PipeReadOutcome::data:
          take(std::string_view(waiting_.data(), size));
          if (size == waiting_.size()) take_what_waits();
          read_next();
          return;
        case PipeReadOutcome::again:
          read_next();
          return;
        case PipeReadOutcome::end: {
          ReadBatch batch({});
          lines_.finish_raw([&batch](std::string_view raw) { batch.add(raw); });
          batch.commit(*log_);
          break;
        }
        case PipeReadOutcome::error:
          break;  // the unfinished line is dropped
      }
    } catch (...) {
      // Out of memory for a line, an entry or a buffer: this capture ends quietly, as at a read
      // error, and the exception stays out of the I/O worker.
    }
    finish();
  }

  // Reads what the busy pipe holds, one buffer at a time, until it is empty or the turn is over.
  void take_what_waits() {
    const std::span<char> buffer = busy_buffer();
    for (std::size_t taken = 0; taken < kCaptureTurnBytes;) {
      const std::size_t size = read_waiting(stream_, buffer);
      if (size == 0) return;
      take(std::string_view(buffer.data(), size));
      taken += size;
    }
  }

  void take(std::string_view chunk) {
    ReadBatch batch(chunk);
    lines_.feed_raw(chunk, [&batch](std::string_view raw) { batch.add(raw); });
    batch.commit(*log_);
  }

  void finish() noexcept {
    boost::system::error_code ignored;
    stream_.close(ignored);
    if (ended_) {
      try {
        ended_();
      } catch (...) {
        // Whoever waits for the end learns nothing more; the worker goes on.
      }
    }
  }

  PipeStream stream_;
  std::shared_ptr<LogRing> log_;
  std::function<void()> ended_;
  LineSplitter lines_;
  std::array<char, kCaptureWaitBytes> waiting_;
};

}  // namespace

bool start_output_capture(const boost::asio::any_io_executor& executor, PipeReader&& pipe, std::shared_ptr<LogRing> log,
                          std::function<void()> ended) {
  auto capture = std::make_shared<PipeCapture>(executor, std::move(log), std::move(ended));
  if (adopt_pipe(std::move(pipe), capture->stream())) {
    return false;
  }
  // The reads start on the executor: the capture is touched by its threads only from here on.
  boost::asio::post(executor, [capture = std::move(capture)] { capture->start(); });
  return true;
}

ReaderStarter output_readers_on(const boost::asio::any_io_executor& executor) {
  return [executor](PipeReader&& pipe, std::shared_ptr<LogRing> log) {
    return start_output_capture(executor, std::move(pipe), std::move(log));
  };
}

}  // namespace helper
