#pragma once
// The process hub: the one child the service runs and the operations on it. `start_child`,
// `stop_child` and `read_logs_for` are what the control API's handlers call, on the hub they are
// given (process_hub() in the service).
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "service/hub/log_ring.h"
#include "service/process/process.h"

namespace helper {

// Holds at most one launched child, behind its own lock. Lock order: ChildSlot before LogRing.
// The lock is held across whole stops, and across launches from the stop of the old child to the
// store of the new one, which block (the wait for a child's end, process creation), so a
// concurrent start or stop waits until the slot is settled. A launch opens and checks its
// program before it takes the lock.
class ChildSlot {
 public:
  using Lock = std::unique_lock<std::mutex>;

  Lock lock() { return Lock(mutex_); }
  // The slot's content; `lock` proves that the caller holds the slot's lock.
  std::optional<ChildProcess>& child([[maybe_unused]] const Lock& lock) { return child_; }

 private:
  std::mutex mutex_;
  std::optional<ChildProcess> child_;
};

// Starts the output reader of a new child; false when none could be started (the pipe is closed
// then). The service's reads every child's pipe on one I/O worker (output_readers_on in
// output_capture.h).
using ReaderStarter = std::function<bool(PipeReader&&, std::shared_ptr<LogRing>)>;

// Launches a child (launch_child in the service), calling `make_room` when the old child is to
// go: after the program has been opened and checked (the launch policy among the checks), before
// the process is created. Making room takes the slot's lock, held until the start is settled.
using Launcher = std::function<std::variant<LaunchedChild, std::string>(const std::string& path, const std::string& arg,
                                                                        const MakeRoom& make_room)>;
// A launcher that knows no policy (tests and fuzzers, which may launch nothing): the old child
// goes before it is called.
using PlainLauncher =
    std::function<std::variant<LaunchedChild, std::string>(const std::string& path, const std::string& arg)>;

// A child slot with the log its children write to. The service has one (process_hub), whose host
// gives it the reader starter of its I/O runtime; tests build their own, with their own log and
// readers and, where needed, a reader starter that fails or a launcher that starts nothing.
class Hub {
 public:
  Hub(std::shared_ptr<LogRing> log, ReaderStarter start_reader, Launcher launch = launch_child);
  Hub(std::shared_ptr<LogRing> log, ReaderStarter start_reader, PlainLauncher launch);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Replaces the running child, if any, by `path` started with the one argument `arg`. Returns ""
  // when the new child runs with its output reader, else the failure's message, which is also
  // appended to the log; after a failure no child runs, except after the launch policy's refusal,
  // which leaves the running child alone. The slot stays locked from the stop of the old child to
  // the store of the new one, so overlapping starts never leave an untracked child behind.
  std::string start_child(const std::string& path, const std::string& arg);

  // Ends the child, if any (exit code 1 on Windows, SIGKILL elsewhere), and returns once it has
  // ended; always "". The child's output reader is left to finish the pipe by itself.
  std::string stop_child();

  // The log's entries joined for an answer's reader, at one of its attempts (LogRing::read_for):
  // shared, not copied; null while it has to wait for room.
  std::shared_ptr<const std::string> read_logs_for(const std::shared_ptr<LogReader>& reader,
                                                   LogReader::Clock::time_point now, bool last) {
    return log_->read_for(reader, now, last);
  }

  // Replaces the reader starter for the children started from now on (the host sets the process
  // hub's once its runtime exists). Waits for a start under way.
  void set_reader_starter(ReaderStarter start_reader);

  // Whether the slot holds a child record (which may have ended by itself).
  bool has_child();

  LogRing& log() { return *log_; }

 private:
  std::shared_ptr<LogRing> log_;
  ReaderStarter start_reader_;
  Launcher launch_;
  ChildSlot slot_;
};

// The process-wide hub over process_log(): built exactly once, on first use; never destroyed.
// Until its host sets a reader starter, a start answers as when no reader can be started.
Hub& process_hub();

}  // namespace helper
