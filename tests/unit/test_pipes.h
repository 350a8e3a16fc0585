#pragma once
// Pipes as the tests use them: made as a child's standard-error pipe is, written by the test in
// the child's place, and read back with a blocking read where a test reads one by itself. The
// service itself never writes a pipe nor blocks on one: it hands the read end to Asio.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "service/process/process.h"

namespace helper::test {

// The write end of a pipe.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(NativePipe end) : end_(std::move(end)) {}

  // Writes all of `bytes`; false when the pipe fails.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
#ifdef _WIN32
      DWORD count = 0;
      const auto size = static_cast<DWORD>(bytes.size() > MAXDWORD ? MAXDWORD : bytes.size());
      if (!::WriteFile(end_.get(), bytes.data(), size, &count, nullptr)) return false;
#else
      const ssize_t count = ::write(end_.get(), bytes.data(), bytes.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        return false;
      }
#endif
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }
  void close() { end_.reset(); }

 private:
  NativePipe end_;
};

// A pipe made as a child's standard-error pipe is (create_pipe), with the test as its writer.
struct TestPipe {
  PipeReader reader;
  PipeWriter writer;
};
inline std::variant<TestPipe, std::string> make_pipe() {
  auto created = create_pipe();
  if (auto* failure = std::get_if<std::string>(&created)) return std::move(*failure);
  Pipe& pipe = std::get<Pipe>(created);
  return TestPipe{std::move(pipe.reader), PipeWriter(std::move(pipe.write_end))};
}

// A pipe's read end read by blocking reads.
class BlockingReader {
 public:
  enum class Status { data, end, error };
  struct Result {
    Status status;
    std::size_t size;  // bytes placed in the buffer when status is data (never 0 then)
  };

  explicit BlockingReader(PipeReader&& reader) : end_(reader.release()) {}

  // Waits until at least one byte arrives (data), the other end is closed everywhere (end; a
  // broken pipe counts as such), or the read fails (error). Interrupted reads are repeated, and so
  // are empty reads that are not the end (a zero-byte write on a Windows pipe gives one).
  Result read(std::span<char> buffer) {
#ifdef _WIN32
    const auto size = static_cast<DWORD>(buffer.size() > MAXDWORD ? MAXDWORD : buffer.size());
    // The end is opened for overlapped I/O, which a read must then use; this one waits for itself.
    const UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return {Status::error, 0};
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = event.get();
      DWORD count = 0;
      // ERROR_MORE_DATA says more waits than the buffer held: the bytes read are data all the same.
      if (!::ReadFile(end_.get(), buffer.data(), size, nullptr, &overlapped) && ::GetLastError() != ERROR_IO_PENDING &&
          ::GetLastError() != ERROR_MORE_DATA) {
        return {::GetLastError() == ERROR_BROKEN_PIPE ? Status::end : Status::error, 0};
      }
      if (!::GetOverlappedResult(end_.get(), &overlapped, &count, TRUE) && ::GetLastError() != ERROR_MORE_DATA) {
        return {::GetLastError() == ERROR_BROKEN_PIPE ? Status::end : Status::error, 0};
      }
      if (count > 0) return {Status::data, count};
    }
#else
    for (;;) {
      const ssize_t count = ::read(end_.get(), buffer.data(), buffer.size());
      if (count > 0) return {Status::data, static_cast<std::size_t>(count)};
      if (count == 0) return {Status::end, 0};
      if (errno != EINTR) return {Status::error, 0};
    }
#endif
  }

 private:
  NativePipe end_;
};

}  // namespace helper::test
