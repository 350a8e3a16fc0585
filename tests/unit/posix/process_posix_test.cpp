// The POSIX backend's own promises: what the child inherits, where a bare name is searched, and
// how a failed exec is reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../test_support.h"
#include "service/hub/hub.h"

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
