// The POSIX backend's own promises: what the child inherits, where a bare name is searched, and
// how a failed exec is reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "../test_support.h"
#include "service/hub/hub.h"
#include "service/process/launch_policy.h"

extern char** environ;

namespace helper {
namespace {

using test::lines_of;
using test::wait_for_line;

class PosixLaunch : public ::testing::Test {
 protected:
  ~PosixLaunch() override {
    hub.stop_child();
    EXPECT_TRUE(readers.wait_all_finished());
  }

  std::shared_ptr<LogRing> log = std::make_shared<LogRing>();
  test::ReaderTracker readers;
  Hub hub{log, readers.starter()};
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~ScopedCurrentDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// A listening TCP socket on 127.0.0.1 that any child would inherit (no close-on-exec), the way
// the HTTP library's sockets are created.
struct InheritableListener {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  InheritableListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

bool can_listen_on(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd.get(), 1) == 0;
}

TEST_F(PosixLaunch, ChildHasOnlyTheStandardDescriptors) {
  const InheritableListener listener;
  const UniqueFd plain_file(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC either
  ASSERT_TRUE(plain_file);
  ASSERT_EQ(hub.start_child(test::child_path(), "handles"), "");
  ASSERT_TRUE(readers.wait_all_finished());
  const auto lines = lines_of(*log);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("handle 0 "));
  EXPECT_TRUE(lines[1].starts_with("handle 1 "));
  EXPECT_TRUE(lines[2].starts_with("handle 2 pipe:[")) << lines[2];
  EXPECT_EQ(lines[3], "handles 3");
}

TEST_F(PosixLaunch, PortIsFreeOnceTheServiceClosesItEvenWhileTheChildRuns) {
  {
    // The probe works: a child spawned the careless way (descriptors left open) keeps the port.
    auto listener = std::make_unique<InheritableListener>();
    const int port = listener->port;
    std::string program = test::child_path();
    std::string script = "sleep:60000";
    char* argv[] = {program.data(), script.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    listener.reset();
    EXPECT_FALSE(can_listen_on(port));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  auto listener = std::make_unique<InheritableListener>();
  const int port = listener->port;
  ASSERT_EQ(hub.start_child(test::child_path(), "pid;sleep:60000"), "");
  ASSERT_TRUE(wait_for_line(*log, "pid "));
  listener.reset();
  EXPECT_TRUE(can_listen_on(port));
}

TEST_F(PosixLaunch, ChildRunsInItsOwnProcessGroupWithDefaultSignals) {
  // Whatever the service blocks or ignores, the child starts clean.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  struct sigaction old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  const std::string result = hub.start_child(test::child_path(), "pid;sleep:60000");
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_EQ(result, "");

  const auto line = wait_for_line(*log, "pid ");
  ASSERT_TRUE(line);
  const auto pid = static_cast<pid_t>(test::pid_from_line(*line));
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());

  // /proc/<pid>/status shows the blocked and ignored sets as hex masks, bit n-1 for signal n.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string entry;
  unsigned long long blocked_mask = ~0ull;
  unsigned long long ignored_mask = ~0ull;
  while (std::getline(status, entry)) {
    if (entry.starts_with("SigBlk:")) {
      blocked_mask = std::stoull(entry.substr(7), nullptr, 16);
    } else if (entry.starts_with("SigIgn:")) {
      ignored_mask = std::stoull(entry.substr(7), nullptr, 16);
    }
  }
  EXPECT_EQ(blocked_mask, 0u);
  for (const int signal : {SIGPIPE, SIGTERM, SIGUSR1, SIGINT}) {
    EXPECT_EQ(ignored_mask & (1ull << (signal - 1)), 0u) << signal;
  }
}

TEST_F(PosixLaunch, BareNameIsSearchedInOwnDirectoryThenPathButNeverTheCurrentDirectory) {
  const std::string tools = test::tools_dir();
  {
    const ScopedEnv path("PATH", "/nonexistent::" + tools + ":/usr/bin");
    EXPECT_EQ(hub.start_child("child", "argv#via PATH"), "");
    ASSERT_TRUE(wait_for_line(*log, "argv"));
  }
  {
    // Neither the current directory nor an empty PATH entry (which a shell reads as ".") counts.
    const ScopedCurrentDirectory here(tools);
    const ScopedEnv path("PATH", ":/nonexistent:");
    EXPECT_EQ(hub.start_child("child", "argv"), "program not found");
    EXPECT_EQ(hub.start_child("./child", "err:explicit directory\\n"), "");
    EXPECT_TRUE(wait_for_line(*log, "explicit directory"));
  }
  {
    // A file that is not executable is passed over in the search.
    const test::TempDir dir;
    test::touch(dir.file("child"));
    const ScopedEnv path("PATH", test::path_text(dir.path()) + ":" + tools);
    EXPECT_EQ(hub.start_child("child", "err:the executable one\\n"), "");
    EXPECT_TRUE(wait_for_line(*log, "the executable one"));
  }
}

// An allowed folder and one outside it, each with a copy of the test child, the scratch
// directory's name resolved (the system reports resolved names).
struct PolicyFolders {
  test::TempDir scratch;
  std::filesystem::path root = std::filesystem::canonical(scratch.path());
  std::filesystem::path allowed = root / "allowed";
  std::filesystem::path outside = root / "outside";
  PolicyFolders() {
    std::filesystem::create_directories(allowed / "sub");
    std::filesystem::create_directories(outside);
    std::filesystem::copy_file(test::child_path(), allowed / "child");
    std::filesystem::copy_file(test::child_path(), outside / "child");
  }
  std::string allowed_entry() const { return allowed.string() + "/"; }
};

std::string write_script(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << text << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

TEST_F(PosixLaunch, ScriptsRunThroughTheHeldFile) {
  // The interpreter opens the script by the name the system gives it (/proc/self/fd/3), so the
  // held descriptor stays open for a script, and only for a script.
  const test::TempDir dir;
  const std::string script = write_script(dir.path() / "script", "echo \"script says $1\" >&2");
  ASSERT_EQ(hub.start_child(script, "hello"), "");
  EXPECT_TRUE(wait_for_line(*log, "script says hello"));
  ASSERT_TRUE(readers.wait_all_finished());
}

TEST_F(PosixLaunch, LaunchPolicyChecksTheOpenedFileAndARefusalLeavesTheChildRunning) {
  const PolicyFolders folders;
  const test::ScopedPolicy policy({folders.allowed_entry()});
  ASSERT_EQ(hub.start_child((folders.allowed / "child").string(), "pid;sleep:60000"), "");
  const auto line = wait_for_line(*log, "pid ");
  ASSERT_TRUE(line);
  const auto pid = static_cast<pid_t>(test::pid_from_line(*line));

  std::filesystem::create_symlink(folders.outside / "child", folders.allowed / "link-out");
  std::filesystem::create_hard_link(folders.allowed / "child", folders.outside / "hard-in");
  std::filesystem::create_symlink(folders.allowed / "child", folders.outside / "link-in");
  const std::string outside_child = (folders.outside / "child").string();
  struct Case {
    std::string path;
    std::string refused_as;  // the resolved name the refusal shows; "" when allowed
  };
  const Case refused[] = {
      {outside_child, outside_child},
      {(folders.allowed / ".." / "outside" / "child").string(), outside_child},
      // A link in the allowed folder to a program outside it is the program outside.
      {(folders.allowed / "link-out").string(), outside_child},
      // A hard link outside to an allowed program is a name outside: its folder is not allowed.
      {(folders.outside / "hard-in").string(), (folders.outside / "hard-in").string()},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(hub.start_child(c.path, "err:must not run\n"), launch_policy_refusal(c.refused_as)) << c.path;
    EXPECT_EQ(lines_of(*log).back(), launch_policy_refusal(c.refused_as));
    EXPECT_EQ(::kill(pid, 0), 0) << "the running child was stopped by a refused start";
    EXPECT_TRUE(hub.has_child());
  }
  // A path that leads into the allowed folder is the allowed program.
  for (const auto& path :
       {(folders.outside / "link-in").string(), (folders.allowed / "sub" / ".." / "child").string()}) {
    const std::string text = "allowed through " + path;
    ASSERT_EQ(hub.start_child(path, "err:" + text + "\\n"), "") << path;
    EXPECT_TRUE(wait_for_line(*log, text));
  }
}

TEST_F(PosixLaunch, TheFileCheckedIsTheFileStartedEvenWhenItsNameIsReplacedMeanwhile) {
  const PolicyFolders folders;
  const test::ScopedPolicy policy({folders.allowed_entry()});
  const std::string program = (folders.allowed / "child").string();
  const std::string replacement = write_script(folders.outside / "replacement", "echo replaced >&2");
  // Between the check and the start (where the hub makes room), another program takes the name.
  Hub racing(log, readers.starter(), [&](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
    return launch_child(path, arg, [&] {
      std::filesystem::rename(replacement, program);
      make_room();
    });
  });
  ASSERT_EQ(racing.start_child(program, "err:the checked program\\n"), "");
  ASSERT_TRUE(readers.wait_all_finished());
  EXPECT_EQ(lines_of(*log), std::vector<std::string>{"the checked program"});
  // The next start opens the name anew: now the replacement, which lies in the allowed folder.
  ASSERT_EQ(hub.start_child(program, "x"), "");
  EXPECT_TRUE(wait_for_line(*log, "replaced"));
}

TEST_F(PosixLaunch, ALinkRetargetedBetweenTheCheckAndTheStartNeverStartsTheProgramOutside) {
  const PolicyFolders folders;
  const test::ScopedPolicy policy({folders.allowed_entry()});
  std::filesystem::remove(folders.outside / "child");
  std::filesystem::copy_file(test::tools_dir() + "/marked_child", folders.outside / "child");
  const auto link = folders.root / "link";
  std::filesystem::create_directory_symlink(folders.allowed, link);
  // Between the check and the start (where the hub makes room), the caller's link turns outside.
  Hub racing(log, readers.starter(), [&](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
    return launch_child(path, arg, [&] {
      std::filesystem::remove(link);
      std::filesystem::create_directory_symlink(folders.outside, link);
      make_room();
    });
  });
  ASSERT_EQ(racing.start_child((link / "child").string(), "err:the checked program\\n"), "");
  ASSERT_TRUE(readers.wait_all_finished());
  EXPECT_EQ(lines_of(*log), std::vector<std::string>{"the checked program"});
  // The link as it is now leads outside, and the policy says so.
  EXPECT_EQ(hub.start_child((link / "child").string(), "x"),
            launch_policy_refusal((folders.outside / "child").string()));
}

// A caller in a mount namespace of its own, where the folder outside is mounted over the allowed
// one, names the program through /proc/PID/root: the system reports the name as that namespace
// sees it, an allowed name, which here is another file. What counts is the file itself.
TEST_F(PosixLaunch, ANameFromAnotherMountNamespaceIsNeverTakenForTheFileItNamesHere) {
  const PolicyFolders folders;
  std::filesystem::remove(folders.outside / "child");
  std::filesystem::copy_file(test::tools_dir() + "/marked_child", folders.outside / "child");
  const std::string command = "unshare -rm sh -c 'mount --bind " + folders.outside.string() + " " +
                              folders.allowed.string() + " && echo $$ && exec sleep 60' 2>/dev/null";
  FILE* const caller = ::popen(command.c_str(), "r");
  ASSERT_NE(caller, nullptr);
  char line[32] = {};
  const bool ready = std::fgets(line, sizeof line, caller) != nullptr;
  const pid_t pid = ready ? static_cast<pid_t>(std::atol(line)) : 0;
  if (pid <= 0) {
    ::pclose(caller);
    GTEST_SKIP() << "this system lets no process make a mount namespace (unshare -rm)";
  }
  const test::ScopedPolicy policy({folders.allowed_entry()});
  const std::string through = "/proc/" + std::to_string(pid) + "/root" + (folders.allowed / "child").string();
  const std::string answer = hub.start_child(through, "err:must not run\\n");
  ::kill(pid, SIGKILL);
  ::pclose(caller);
  EXPECT_EQ(answer, launch_policy_refusal((folders.allowed / "child").string()));
  EXPECT_FALSE(hub.has_child());
}

TEST_F(PosixLaunch, OnlyARegularFileIsEverReadOrStartedAndNothingWaitsForAWriter) {
  const PolicyFolders folders;
  const std::string fifo = (folders.allowed / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, "program is not a regular file"},
      {"/dev/null", "program is not a regular file"},
      // A directory answers what exec answers for it, as before any of this was checked.
      {(folders.allowed / "sub").string(), "Permission denied (os error 13)"},
  };
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "with a policy" : "without a policy");
    std::optional<test::ScopedPolicy> policy;
    if (with_policy) policy.emplace(std::vector<std::string>{folders.allowed_entry(), "/dev/"});
    for (const auto& c : cases) {
      // A start that waited for the FIFO's writer would hold the child slot's lock: bounded here,
      // and unblocked by a writer should it wait, so that a failure ends the test.
      auto answer = std::async(std::launch::async, [&] { return hub.start_child(c.path, "x"); });
      if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ADD_FAILURE() << c.path << ": the start waited";
      }
      EXPECT_EQ(answer.get(), c.message) << c.path;
      EXPECT_EQ(lines_of(*log).back(), c.message);
      EXPECT_FALSE(hub.has_child());
    }
    // And the hub goes on: the next start runs.
    const std::string next = std::string(with_policy ? "policed" : "unpoliced") + " start after the refusals";
    ASSERT_EQ(hub.start_child((folders.allowed / "child").string(), "err:" + next + "\\n"), "");
    EXPECT_TRUE(wait_for_line(*log, next));
  }
}

TEST_F(PosixLaunch, ExecFailuresCarryTheSystemText) {
  const test::TempDir dir;
  const std::string data = dir.file("data");
  test::touch(data);
  const std::string script = dir.file("no-interpreter");
  std::ofstream(script) << "\x7f"
                           "ELF garbage";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("missing"), "No such file or directory (os error 2)"},
      {dir.file("missing-dir/child"), "No such file or directory (os error 2)"},
      {data, "Permission denied (os error 13)"},
      {data + "/below-a-file", "Not a directory (os error 20)"},
      {test::path_text(dir.path()), "Permission denied (os error 13)"},
      {script, "Exec format error (os error 8)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hub.start_child(c.path, "x"), c.message) << c.path;
    EXPECT_FALSE(hub.has_child());
    EXPECT_EQ(lines_of(*log).back(), c.message);
  }
}

}  // namespace
}  // namespace helper
