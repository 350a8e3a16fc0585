#pragma once
// The process backend behind the hub: launching the one child with its standard error on a pipe,
// reading that pipe, and ending the child. One implementation per platform (process_posix.cpp,
// process_win32.cpp); the rules that decide what is launched are pure (launch_plan.h).
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#ifdef _WIN32
#include "service/base/unique_handle.h"
#else
#include <sys/types.h>

#include "service/base/unique_fd.h"
#endif

namespace helper {

#ifdef _WIN32
using NativePipe = UniqueHandle;
#else
using NativePipe = UniqueFd;
#endif

// What the service asks the system to buffer in a child's standard-error pipe (F_SETPIPE_SZ on
// Linux, the named pipe's input buffer on Windows). A child writing fast then fills a megabyte
// before it has to wait for the reader, instead of both sides taking turns every 64 KiB (the
// default on both systems). The kernel allocates the pages only as data is buffered, so a pipe a
// quiet descendant keeps open costs no more than before.
inline constexpr std::size_t kPipeBufferBytes = std::size_t{1024} * 1024;

// The read end of a pipe. The service hands it to Asio (pipe_stream.h), so that one thread waits
// on every child's pipe. On Windows it is the server end of a named pipe opened for overlapped
// I/O, the only kind of pipe Windows can read asynchronously.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(NativePipe end) : end_(std::move(end)) {}

  bool is_open() const { return static_cast<bool>(end_); }
  // Gives up the end (to an Asio pipe object); the reader is closed afterwards.
  NativePipe release() { return std::move(end_); }

 private:
  NativePipe end_;
};

// A child's standard-error pipe: the end the service reads, and the end the child writes to,
// which no child inherits until a launch hands it over.
struct Pipe {
  PipeReader reader;
  NativePipe write_end;
};
// The pipe, or the system's failure text with " (os error N)".
std::variant<Pipe, std::string> create_pipe();

// A launched child process, owned: releasing it closes what the service holds of it, without
// ending the process.
class ChildProcess {
 public:
#ifdef _WIN32
  ChildProcess(UniqueHandle process, UniqueHandle thread) : process_(std::move(process)), thread_(std::move(thread)) {}
#else
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
#endif

  // Ends the process (TerminateProcess with exit code 1 on Windows, SIGKILL elsewhere), waits
  // until it has ended (and reaps it), and releases it. Failures are ignored: the process may
  // have ended by itself already.
  void terminate_and_wait() noexcept;

 private:
#ifdef _WIN32
  UniqueHandle process_;
  UniqueHandle thread_;
#else
  pid_t pid_ = -1;
#endif
};

struct LaunchedChild {
  ChildProcess process;
  PipeReader error_output;  // read end of the child's standard-error pipe
};

// Called by a launch once it is past the launch policy, before it creates the process or fails
// for any other reason: the hub ends the running child there, so that a start the policy refuses
// leaves that child running.
using MakeRoom = std::function<void()>;

inline void make_room_if_asked(const MakeRoom& make_room) {
  if (make_room) make_room();
}

// Launches `path` with the one argument `arg`: standard input and output inherited from the
// service, standard error on a new pipe, no other handle or descriptor handed on. The program
// file is opened first (never a device or a pipe: nothing is opened that could act on the open,
// or block it) and held until the process is created; the launch policy (launch_policy.h) checks
// that file by the path the system reports for it (links resolved), and that file is what the
// system starts: through the held descriptor on Linux, by the checked path on Windows, where the
// held file cannot be replaced meanwhile. The child sees `path` as its own name. The result is the
// child, or the failure text: one of the launch_messages.h texts, the policy's refusal, or the
// system's text with " (os error N)". `make_room` is called on every path except the policy's
// refusals.
std::variant<LaunchedChild, std::string> launch_child(const std::string& path, const std::string& arg,
                                                      const MakeRoom& make_room = {});

}  // namespace helper
