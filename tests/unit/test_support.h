#pragma once
// Helpers shared by the hub's tests: the child program, bounded waits, output readers that report
// when they are done, process watches and the process's own resource counts.
#ifdef _WIN32
#include <windows.h>

#include <tlhelp32.h>
#else
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "../support/offline_hub.h"
#include "service/api/routes.h"
#include "service/base/no_destructor.h"
#include "service/hub/hub.h"
#include "service/hub/log_ring.h"
#include "service/hub/output_capture.h"
#include "service/process/launch_policy.h"
#include "test_paths.h"

namespace helper::test {

using namespace std::chrono_literals;

// Generous: Wine under load can be slow to start processes.
inline constexpr auto kPatience = 60s;

// Polls `condition` until it holds or `timeout` has passed; returns the last result.
inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return condition();
    }
    std::this_thread::sleep_for(5ms);
  }
}

// The hub the protocol tests serve the routes over: it starts no program, so the tests can send
// any start request.
using support::offline_hub;

// The test child (see tests/tools/child.cpp), without ".exe": the launch adds it on Windows.
inline std::string child_path() { return tools_dir() + "/child"; }

inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The child's script escape for a text value (a path, for instance).
inline std::string script_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == ';' || c == '#' || c == '(' || c == ')') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// A log answer's reader as the tests play it: giving way is only counted.
struct CountingReader final : LogReader {
  void give_way() noexcept override { asked.fetch_add(1); }
  std::atomic<int> asked{0};
};

// One attempt of a new answer's reader at the log: its text, shared through the reader (which
// lives, and holds its place in the log's book, as long as the text is held); null when the
// budget has no room for it.
inline std::shared_ptr<const std::string> read_log(LogRing& log, bool last = true) {
  return log.read_for(std::make_shared<CountingReader>(), std::chrono::steady_clock::now(), last);
}

// The log's text as an answer gets it: attempts until one answers, pausing between them as the
// transport does (another read's join under way queues this one meanwhile); null when the last
// attempt, kLogRoomWait after the first, finds no room.
inline std::shared_ptr<const std::string> read_log_waiting(LogRing& log) {
  const auto reader = std::make_shared<CountingReader>();
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const bool last = now - first >= kLogRoomWait;
    if (auto text = log.read_for(reader, now, last); text || last) return text;
    std::this_thread::sleep_for(kLogRoomRetry);
  }
}

// One text added as the children's output reader adds its batches.
inline void append_copy(LogRing& log, std::string_view text) { log.append_copies({&text, 1}); }

// The log's text as a "logs" answer gets it (the last attempt of a reader of its own), copied
// out. The tests' logs have room for it in their budget: a refused join fails the test.
inline std::string log_text(LogRing& log) {
  const auto text = read_log_waiting(log);
  EXPECT_NE(text, nullptr) << "no room in the budget for the log's text";
  return text ? *text : std::string();
}

// The log's entries without their "\n".
inline std::vector<std::string> lines_of(const LogRing& log) {
  std::vector<std::string> lines = log.entries();
  for (auto& line : lines) {
    line.pop_back();
  }
  return lines;
}

// The first line starting with `prefix`, waiting for it.
inline std::optional<std::string> wait_for_line(const LogRing& log, std::string_view prefix,
                                                std::chrono::milliseconds timeout = kPatience) {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (auto& line : lines_of(log)) {
          if (line.starts_with(prefix)) {
            found = std::move(line);
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The arguments in a child's "argv x.. x.." line.
inline std::vector<std::string> decode_argv_line(std::string_view line) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<std::string> args;
  std::size_t pos = 4;  // after "argv"
  while (pos < line.size()) {
    pos += 2;  // " x"
    std::string arg;
    while (pos + 1 < line.size() && line[pos] != ' ') {
      arg += static_cast<char>(digit(line[pos]) * 16 + digit(line[pos + 1]));
      pos += 2;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

inline long long pid_from_line(const std::string& line) { return std::stoll(line.substr(4)); }

// A scratch directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
#ifdef _WIN32
    const auto pid = static_cast<long long>(GetCurrentProcessId());
#else
    const auto pid = static_cast<long long>(::getpid());
#endif
    path_ = std::filesystem::temp_directory_path() /
            ("helper-test-" + std::to_string(pid) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return path_text(path_ / utf8_path(name)); }

 private:
  std::filesystem::path path_;
};

inline void touch(const std::string& path) { std::ofstream(utf8_path(path), std::ios::binary).put('\n'); }

// An I/O context run by a thread of its own, for the output captures of a test's hub, as an I/O
// worker of the service runs them.
class CaptureContext {
 public:
  CaptureContext() : thread_([this] { context_.run(); }) {}
  ~CaptureContext() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  CaptureContext(const CaptureContext&) = delete;
  CaptureContext& operator=(const CaptureContext&) = delete;

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
      boost::asio::make_work_guard(context_);
  std::thread thread_;
};

// The process-wide hub's reader starter in the unit tests: one capture context for the life of
// the test program, as in the service.
inline void wire_process_hub() {
  static NoDestructor<CaptureContext> context;
  static std::once_flag once;
  std::call_once(once, [] { process_hub().set_reader_starter(output_readers_on(context.get().executor())); });
}

// Output readers that run the real output capture, all on one context of their own, and report
// when they are done, so a test knows that every line a child wrote has reached the log. `hold`
// makes new readers wait before their first read until `release`.
class ReaderTracker {
 public:
  ReaderStarter starter() {
    return [this](PipeReader&& pipe, std::shared_ptr<LogRing> log) {
      const std::lock_guard lock(state_->mutex);
      ++state_->started;
      if (state_->held) {
        state_->pending.push_back({std::move(pipe), std::move(log)});
        return true;
      }
      return start(std::move(pipe), std::move(log));
    };
  }

  void hold() {
    const std::lock_guard lock(state_->mutex);
    state_->held = true;
  }
  void release() {
    const std::lock_guard lock(state_->mutex);
    state_->held = false;
    for (auto& [pipe, log] : state_->pending) {
      start(std::move(pipe), std::move(log));
    }
    state_->pending.clear();
  }

  // Whether every reader started so far has finished, waiting for it.
  bool wait_all_finished(std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->finished == state_->started; });
  }
  std::size_t started() {
    const std::lock_guard lock(state_->mutex);
    return state_->started;
  }
  std::size_t finished() {
    const std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    std::size_t finished = 0;
    bool held = false;
    std::vector<std::pair<PipeReader, std::shared_ptr<LogRing>>> pending;
  };

  // With the state's lock held.
  bool start(PipeReader&& pipe, std::shared_ptr<LogRing> log) {
    return start_output_capture(context_.executor(), std::move(pipe), std::move(log), [state = state_] {
      const std::lock_guard lock(state->mutex);
      ++state->finished;
      state->changed.notify_all();
    });
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  // Last: it ends (and its pending reads with it) before the state they report to.
  CaptureContext context_;
};

// Watches a process by id from the moment it is built (on Windows it holds a handle, so the
// process's end and exit code stay observable after the hub has released its own).
class ProcessWatch {
 public:
  explicit ProcessWatch(long long pid) : pid_(pid) {
#ifdef _WIN32
    handle_ = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
#endif
  }
  ~ProcessWatch() {
#ifdef _WIN32
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
#endif
  }
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  bool valid() const {
#ifdef _WIN32
    return handle_ != nullptr;
#else
    return pid_ > 0;
#endif
  }

  bool ended() const {
#ifdef _WIN32
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
#else
    if (::kill(static_cast<pid_t>(pid_), 0) != 0) {
      return errno == ESRCH;
    }
    // Not our child (a grandchild): it stays a zombie until its new parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
#endif
  }

  // Windows: the exit code once ended.
  std::optional<unsigned long> exit_code() const {
#ifdef _WIN32
    DWORD code = 0;
    if (ended() && GetExitCodeProcess(handle_, &code)) {
      return code;
    }
#endif
    return std::nullopt;
  }

  // Ends the process if it still runs (cleanup of grandchildren).
  void kill() const {
#ifdef _WIN32
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid_));
    if (process != nullptr) {
      TerminateProcess(process, 9);
      CloseHandle(process);
    }
#else
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
#endif
  }

 private:
  long long pid_;
#ifdef _WIN32
  HANDLE handle_ = nullptr;
#endif
};

// The directory of the running test executable.
inline std::filesystem::path own_directory() {
#ifdef _WIN32
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
#else
  return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

inline std::string executable_suffix() {
#ifdef _WIN32
  return ".exe";
#else
  return "";
#endif
}

// ---- the process's own resources ---------------------------------------------------------------

inline std::size_t open_handle_count() {
#ifdef _WIN32
  // Probed value by value: Wine's GetProcessHandleCount always answers 0.
  std::size_t count = 0;
  for (std::uintptr_t value = 4; value < (1u << 18); value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      ++count;
    }
  }
  return count;
#else
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count - 1;  // the iterator's own descriptor
#endif
}

inline std::size_t thread_count() {
#ifdef _WIN32
  std::size_t count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
      ++count;
    }
  }
  CloseHandle(snapshot);
  return count;
#else
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
#endif
}

// Bytes the heap has handed out and not taken back (Linux: the main arena; Windows: the busy
// blocks of the process heaps).
inline std::size_t heap_in_use() {
#ifdef _WIN32
  std::size_t total = 0;
  HANDLE heaps[64];
  const DWORD count = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < count && i < 64; ++i) {
    if (!HeapLock(heaps[i])) {
      continue;
    }
    PROCESS_HEAP_ENTRY entry{};
    while (HeapWalk(heaps[i], &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
        total += entry.cbData;
      }
    }
    HeapUnlock(heaps[i]);
  }
  return total;
#else
  return mallinfo2().uordblks;
#endif
}

// Whether the build runs under a sanitizer, whose allocator the heap figures do not describe.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A launch policy for one test, taken away at its end.
class ScopedPolicy {
 public:
  explicit ScopedPolicy(std::vector<std::string> entries) {
    set_allowed_programs_source([entries = std::move(entries)] { return entries; });
  }
  ~ScopedPolicy() { set_allowed_programs_source(nullptr); }
  ScopedPolicy(const ScopedPolicy&) = delete;
  ScopedPolicy& operator=(const ScopedPolicy&) = delete;
};

}  // namespace helper::test
