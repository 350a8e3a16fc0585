// The POSIX process backend: posix_spawn of the program file the service holds open, with the
// child's standard error on a pipe, every other descriptor closed in the child, the child in a
// process group of its own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "service/base/os_error.h"
#include "service/base/unique_owner.h"
#include "service/process/launch_messages.h"
#include "service/process/launch_plan.h"
#include "service/process/launch_policy.h"
#include "service/process/process.h"

extern char** environ;

namespace helper {

namespace {

// posix_spawn's file actions and attributes, destroyed on every path once initialised.
struct SpawnFileActionsTraits {
  using Value = posix_spawn_file_actions_t*;
  static Value invalid() noexcept { return nullptr; }
  static void release(Value actions) noexcept { posix_spawn_file_actions_destroy(actions); }
};
struct SpawnAttributesTraits {
  using Value = posix_spawnattr_t*;
  static Value invalid() noexcept { return nullptr; }
  static void release(Value attributes) noexcept { posix_spawnattr_destroy(attributes); }
};

// The directory of the running executable, where a bare program name is looked for first.
std::string own_directory() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
    return {};
  }
  path.resize(static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
}

// A regular file the service may execute, the test a shell applies to each PATH entry.
bool is_program(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

PosixSearch search_locations() {
  PosixSearch search;
  std::string own = own_directory();
  if (!own.empty()) {
    search.directories.push_back(std::move(own));
  }
  const char* path = std::getenv("PATH");
  for (auto& entry : posix_search_path(path != nullptr ? path : "")) {
    search.directories.push_back(std::move(entry));
  }
  search.is_program = is_program;
  return search;
}

// Keeps pipe ends off descriptors 0-2: a service started with a closed standard stream would
// otherwise get a pipe end there, and the child would see it as its standard input or output.
bool move_above_standard_streams(UniqueFd& fd) {
  if (fd.get() > 2) {
    return true;
  }
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    return false;
  }
  fd.reset(moved);
  return true;
}

// A pipe with both ends close-on-exec (so that no child inherits them by accident) and off the
// standard stream numbers. Returns 0 or the error number.
int open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errno;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  if (!move_above_standard_streams(read_end) || !move_above_standard_streams(write_end)) {
    return errno;
  }
  // A larger buffer where the system grants it; the default one works too, only slower when a
  // child writes fast (an unprivileged user past the system's pipe allowance is refused).
  [[maybe_unused]] const int resized = ::fcntl(read_end.get(), F_SETPIPE_SZ, static_cast<int>(kPipeBufferBytes));
  return 0;
}

// The path the system reports for an open descriptor: links resolved, the file's name now.
std::string final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string path(4096, '\0');
  const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
    return {};
  }
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Whether the held file starts with "#!": the system then runs an interpreter, which opens the
// script again by the name it is given. Called on a regular file only, so the open cannot wait
// (a FIFO's would, for a writer); unreadable files are no scripts anyone can run.
bool is_script(int fd) {
  const UniqueFd readable(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  char start[2] = {};
  return readable && ::pread(readable.get(), start, sizeof start, 0) == 2 && start[0] == '#' && start[1] == '!';
}

// Nothing when the held file is one the system could run; else the answer. A directory gets what
// exec answers for it; a FIFO, a device or a socket is said to be no regular file, before anything
// reads it.
std::optional<std::string> refuse_unless_regular(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return os_error_text(errno);
  if (S_ISDIR(status.st_mode)) return os_error_text(EACCES);
  if (!S_ISREG(status.st_mode)) return std::string(kNotARegularFileMessage);
  return std::nullopt;
}

// Sets up, in `actions` and `attributes`, what the child gets: the pipe's write end as standard
// error, the held program as descriptor 3, nothing else above 2, a process group of its own and
// default signal handling. 0 or the error number.
int prepare_spawn(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes, int write_end,
                  const std::string& held_in_service, int held_flags) {
  // In the child: the pipe becomes standard error, and every descriptor above 2 is closed, so
  // that no socket, listener or other child's pipe of the service lives on in it.
  int rc = posix_spawn_file_actions_adddup2(actions, write_end, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  // The lowest free descriptor now: 3, opened with the flags asked (no dup2 clears them). Should
  // the service run with a standard stream closed, the open lands there and glibc moves it to 3,
  // without close-on-exec: that child keeps a path-only descriptor of its own program.
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions, 3, held_in_service.c_str(), held_flags, 0);
  // A process group of its own keeps a Ctrl+C aimed at the service away from the child; the
  // child starts with default signal handling and nothing blocked, whatever the service set up.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc == 0) rc = posix_spawnattr_setpgroup(attributes, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &all_signals);
  return rc;
}

// Whether `path`, looked up in this process's view of the files, is the held file itself. The name
// the system reports for a descriptor is the file's name where it was opened: a file reached
// through another mount namespace (/proc/PID/root/...) shows a name that here may be another file.
bool names_held_file(const std::string& path, int held) {
  struct stat named {};
  struct stat opened {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(held, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Starts the held program (a script when `script`) with `path` as its name and `arg` as its one
// argument.
std::variant<LaunchedChild, std::string> spawn_held(int held, bool script, const std::string& path,
                                                    const std::string& arg) {
  // The child reaches the held file through the service's descriptor table (its own copy loses
  // the descriptor to the close of every descriptor above 2) and runs it as /proc/self/fd/3, the
  // way fexecve does. A binary has it closed on exec; a script keeps it open, since its
  // interpreter reads the script by that name.
  const std::string held_in_service = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(held);
  const int held_flags = O_PATH | (script ? 0 : O_CLOEXEC);
  static constexpr const char* kHeldInChild = "/proc/self/fd/3";

  auto created = create_pipe();
  if (auto* failure = std::get_if<std::string>(&created)) return std::move(*failure);
  Pipe& pipe = std::get<Pipe>(created);

  posix_spawn_file_actions_t actions_storage;
  posix_spawnattr_t attributes_storage;
  UniqueOwner<SpawnFileActionsTraits> actions;
  UniqueOwner<SpawnAttributesTraits> attributes;
  if (posix_spawn_file_actions_init(&actions_storage) == 0) actions.reset(&actions_storage);
  if (posix_spawnattr_init(&attributes_storage) == 0) attributes.reset(&attributes_storage);
  if (!actions || !attributes) return os_error_text(ENOMEM);
  if (const int rc = prepare_spawn(actions.get(), attributes.get(), pipe.write_end.get(), held_in_service, held_flags);
      rc != 0) {
    return os_error_text(rc);
  }

  // argv[0] is the path as the client gave it, argv[1] the one argument.
  std::string argv0 = path;
  std::string argv1 = arg;
  char* argv[] = {argv0.data(), argv1.data(), nullptr};
  pid_t pid = -1;
  // glibc reports a failed exec (missing file, no permission, not a program) as the result here,
  // so such a launch is a failure and never a child.
  if (const int rc = posix_spawn(&pid, kHeldInChild, actions.get(), attributes.get(), argv, environ); rc != 0) {
    return os_error_text(rc);
  }
  // Only the child may hold the write end, or the reader would never see the end of the stream.
  pipe.write_end.reset();
  return LaunchedChild{ChildProcess(pid), std::move(pipe.reader)};
}

}  // namespace

std::variant<Pipe, std::string> create_pipe() {
  UniqueFd read_end;
  UniqueFd write_end;
  if (const int error = open_pipe(read_end, write_end); error != 0) {
    return os_error_text(error);
  }
  return Pipe{PipeReader(std::move(read_end)), std::move(write_end)};
}

void ChildProcess::terminate_and_wait() noexcept {
  if (pid_ <= 0) {
    return;
  }
  // The pid cannot have been reused: it stays reserved for our unreaped child until the wait.
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::variant<LaunchedChild, std::string> launch_child(const std::string& path, const std::string& arg,
                                                      const MakeRoom& make_room) {
  const auto policy = allowed_programs();
  // A path with a slash is taken as it stands and never searched: reading the search places (a
  // readlink and the environment) is then wasted on every launch.
  const bool searched = path.find('/') == std::string::npos;
  auto plan = plan_posix_launch(path, arg, searched ? search_locations() : PosixSearch{});
  if (auto* refusal = std::get_if<LaunchRefusal>(&plan)) {
    make_room_if_asked(make_room);
    return std::move(refusal->message);
  }
  const std::string& program = std::get<LaunchPlan>(plan).application;

  // The file is held from here until the child runs it: what the policy checks is this file,
  // wherever its name points by then. O_PATH needs no read permission, as exec needs none, and
  // never waits for a FIFO's writer. Everything that opens or reads the caller's file happens
  // before the hub makes room, which takes the child slot: a file slow to answer (on a stalled
  // network or FUSE mount) holds up this start alone.
  const UniqueFd held(::open(program.c_str(), O_PATH | O_CLOEXEC));
  if (!held) {
    const int error = errno;
    make_room_if_asked(make_room);
    return os_error_text(error);
  }
  if (policy) {
    const std::string checked = final_path(held.get());
    // The name is checked, and then that it leads to the held file: looked up only once it lies in
    // an allowed folder, the administrator's.
    if (!launch_allowed(checked, *policy, PathStyle::posix) || !names_held_file(checked, held.get())) {
      return launch_policy_refusal(checked.empty() ? program : checked);
    }
  }
  auto refused = refuse_unless_regular(held.get());
  const bool script = !refused && is_script(held.get());
  make_room_if_asked(make_room);
  if (refused) return std::move(*refused);
  return spawn_held(held.get(), script, path, arg);
}

}  // namespace helper
