// The benchmark's own probes, for what the Debian load tools do not measure. Each mode prints one
// line of key=value pairs on standard output for bench.py to read; every loop is bounded both in
// count and in time, and every socket read has a time-out, so a stuck server cannot hang a run.
//
//   churn PORT THREADS SECONDS MAX_REQUESTS
//       THREADS threads each loop connect / GET /ping / read to the end / close, until SECONDS
//       have passed or MAX_REQUESTS have been made in total. Prints requests, errors, seconds.
//   launch PORT PROGRAM SCRIPT MARKER COUNT
//       COUNT times, alternating: a direct spawn of PROGRAM with the argument SCRIPT and its
//       standard error on a pipe, read up to the first line feed; and POST /start {PROGRAM,
//       SCRIPT} on a persistent connection, then (after a quiet time, see quiet_time) GET /logs
//       on it every 100 µs until the body holds the entry MARKER. Prints the latencies in µs of each way on a line of
//       its own (helper_us=, direct_us=).
// In SCRIPT and MARKER, "{}" stands for the number of the round (from 0), so that every round
// waits for a line of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReadTimeoutSeconds = 5;
constexpr auto kMarkerTimeout = std::chrono::seconds(10);
// Between reads of the log in the launch mode. Short against a launch (3 to 5 ms here), so that it
// adds at most itself plus one answer of the log to the figure, yet long enough that the client
// and the service do not keep a processor busy: on a machine with two, polling every 20 µs takes
// one of them from the child's own start-up, and the figure then measures the polling. The timer
// slack is cut to match.
constexpr auto kPollPause = std::chrono::microseconds(100);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::optional<long> to_number(std::string_view text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Fd connect_loopback(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  timeval timeout{kReadTimeoutSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// A minimal HTTP/1.1 response reader for a persistent connection: the head, then exactly
// content-length bytes of body. Enough for the fixed answers of the two servers under test.
class ResponseReader {
 public:
  explicit ResponseReader(int fd) : fd_(fd) {}

  // Returns the status and fills `body`; nullopt on a read failure or a malformed head.
  std::optional<int> read(std::string& body) {
    size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    auto status = to_number(std::string_view(head).substr(9, 3));
    if (!status) return std::nullopt;
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t length_at = head.find("\r\ncontent-length:");
    if (length_at == std::string::npos) return std::nullopt;
    size_t value_at = head.find_first_not_of(' ', length_at + 17);
    size_t value_end = head.find("\r\n", value_at);
    auto length = to_number(std::string_view(head).substr(value_at, value_end - value_at));
    if (!length) return std::nullopt;
    while (buffer_.size() < static_cast<size_t>(*length)) {
      if (!fill()) return std::nullopt;
    }
    body.assign(buffer_, 0, static_cast<size_t>(*length));
    buffer_.erase(0, static_cast<size_t>(*length));
    return static_cast<int>(*status);
  }

 private:
  bool fill() {
    char chunk[16384];
    for (;;) {
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
};

// One request on a fresh connection that the server closes after its answer ("Connection:
// close"), so the closing side, and with it the TIME_WAIT entries, is the server's for both
// targets and the client never runs out of ephemeral ports.
bool one_connection_request(int port, std::string_view request) {
  Fd fd = connect_loopback(port);
  if (!fd.valid() || !send_all(fd.get(), request)) return false;
  std::string received;
  char chunk[4096];
  for (;;) {
    ssize_t got = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    received.append(chunk, static_cast<size_t>(got));
    if (received.size() > 65536) return false;
  }
  return received.compare(0, 12, "HTTP/1.1 200") == 0 && received.ends_with("\r\n\r\n2024125");
}

std::string host(int port) { return "127.0.0.1:" + std::to_string(port); }

int run_churn(int port, int threads, double seconds, long max_requests) {
  std::atomic<long> issued{0};
  std::atomic<long> done{0};
  std::atomic<long> errors{0};
  // The service answers only requests that name its own loopback endpoint, port included.
  const std::string request = "GET /ping HTTP/1.1\r\nHost: " + host(port) + "\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        while (Clock::now() < deadline && issued.fetch_add(1) < max_requests) {
          if (one_connection_request(port, request)) {
            done.fetch_add(1);
          } else {
            errors.fetch_add(1);
          }
        }
      });
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("requests=%ld errors=%ld seconds=%.6f\n", done.load(), errors.load(), elapsed);
  return errors.load() == 0 ? 0 : 1;
}

std::string numbered(const std::string& text, long round) {
  std::string out = text;
  const std::string number = std::to_string(round);
  for (size_t at = out.find("{}"); at != std::string::npos; at = out.find("{}", at + number.size())) {
    out.replace(at, 2, number);
  }
  return out;
}

std::string json_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void print_samples(const char* name, const std::vector<long>& samples) {
  std::printf("%s=", name);
  for (size_t i = 0; i < samples.size(); ++i) std::printf(i ? ",%ld" : "%ld", samples[i]);
  std::printf("\n");
}

// One launch through the helper on the open connection: POST /start, then GET /logs every
// kPollPause until the log holds `marker`. The latency in µs from the start's first byte.
std::optional<long> launch_through_helper(int fd, ResponseReader& reader, int port, const std::string& program,
                                          const std::string& script, const std::string& marker,
                                          std::chrono::microseconds quiet) {
  const std::string json = "{\"path\":\"" + json_escape(program) + "\",\"arg\":\"" + json_escape(script) + "\"}";
  const std::string request = "POST /start HTTP/1.1\r\nHost: " + host(port) +
                              "\r\nContent-Type: application/json\r\n"
                              "Content-Length: " +
                              std::to_string(json.size()) + "\r\n\r\n" + json;
  const std::string logs = "GET /logs HTTP/1.1\r\nHost: " + host(port) + "\r\n\r\n";
  // A line of the log is its text followed by "\n"; the marker must match a whole entry.
  const std::string entry = marker + "\n";
  std::string body;
  const auto start = Clock::now();
  if (!send_all(fd, request) || reader.read(body) != 200 || !body.empty()) {
    std::fprintf(stderr, "launch: start failed: %s\n", body.c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_until(start + quiet);
  while (Clock::now() - start < kMarkerTimeout) {
    // The pause bounds the error of the figure to itself plus one answer of the log.
    std::this_thread::sleep_for(kPollPause);
    if (!send_all(fd, logs) || reader.read(body) != 200) {
      std::fprintf(stderr, "launch: logs request failed\n");
      return std::nullopt;
    }
    if (body.find(entry) != std::string::npos) {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    }
  }
  std::fprintf(stderr, "launch: the line %s never reached the log\n", marker.c_str());
  return std::nullopt;
}

// Spawns `program` with one argument and its standard error on a pipe; the child inherits
// standard input and output, like a child of the service does.
std::optional<pid_t> spawn_with_stderr_pipe(const std::string& program, const std::string& arg, Fd& read_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  read_end = Fd(ends[0]);
  Fd write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  std::vector<char> program_copy(program.begin(), program.end());
  program_copy.push_back('\0');
  std::vector<char> arg_copy(arg.begin(), arg.end());
  arg_copy.push_back('\0');
  char* argv[] = {program_copy.data(), arg_copy.data(), nullptr};
  pid_t pid = 0;
  int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  return pid;
}

// One direct spawn: the latency in µs until the child's first line feed comes out of the pipe.
// The child is then killed and reaped, outside the figure.
std::optional<long> spawn_directly(const std::string& program, const std::string& script) {
  Fd read_end;
  const auto start = Clock::now();
  auto pid = spawn_with_stderr_pipe(program, script, read_end);
  if (!pid) {
    std::fprintf(stderr, "spawn: cannot start %s\n", program.c_str());
    return std::nullopt;
  }
  // The pipe has no time-out of its own: poll for it, within the bound the helper's rounds use,
  // and a child that has not written its line by then is killed.
  bool seen = false;
  char chunk[4096];
  while (!seen && Clock::now() - start < kMarkerTimeout) {
    pollfd ready{read_end.get(), POLLIN, 0};
    if (::poll(&ready, 1, 100) == 0) continue;
    ssize_t got = ::read(read_end.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    seen = std::memchr(chunk, '\n', static_cast<size_t>(got)) != nullptr;
  }
  const auto stop = Clock::now();
  read_end.reset();
  ::kill(*pid, SIGKILL);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!seen) {
    std::fprintf(stderr, "spawn: no line from %s\n", script.c_str());
    return std::nullopt;
  }
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count());
}

// How long the client keeps quiet after a start before it reads the log: three quarters of the
// median direct spawn so far. Each read of the log costs the client and the service a few tens
// of µs of processor time; on a machine with two processors they are taken from the child's own
// start-up (the scheduler shows the child preempted by them several times per launch), and the
// figure would measure the reads. The quiet time can only make the figure larger, never smaller:
// a launch that is done sooner is seen when the quiet time is over.
std::chrono::microseconds quiet_time(std::vector<long> direct) {
  std::nth_element(direct.begin(), direct.begin() + static_cast<std::ptrdiff_t>(direct.size() / 2), direct.end());
  return std::chrono::microseconds(direct[direct.size() / 2] * 3 / 4);
}

// Rounds alternate between the two ways, so that both meet the same machine: on a small virtual
// machine the speed of a launch drifts by tens of percent within seconds, and two blocks run one
// after the other would compare the drift rather than the ways.
int run_launch(int port, const std::string& program, const std::string& script, const std::string& marker, long count) {
  Fd fd = connect_loopback(port);
  if (!fd.valid()) {
    std::fprintf(stderr, "launch: cannot connect to port %d\n", port);
    return 1;
  }
  ResponseReader reader(fd.get());
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);  // the pause is then as long as asked for
  std::vector<long> helper;
  std::vector<long> direct;
  for (long i = 0; i < count; ++i) {
    auto spawned = spawn_directly(program, numbered(script, 2 * i + 1));
    if (!spawned) return 1;
    direct.push_back(*spawned);
    auto through_helper = launch_through_helper(fd.get(), reader, port, program, numbered(script, 2 * i),
                                                numbered(marker, 2 * i), quiet_time(direct));
    if (!through_helper) return 1;
    helper.push_back(*through_helper);
  }
  print_samples("helper_us", helper);
  print_samples("direct_us", direct);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_client churn PORT THREADS SECONDS MAX_REQUESTS\n"
               "       bench_client launch PORT PROGRAM SCRIPT MARKER COUNT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "churn" && args.size() == 5) {
    auto port = to_number(args[1]);
    auto threads = to_number(args[2]);
    auto seconds = to_number(args[3]);
    auto max_requests = to_number(args[4]);
    if (!port || !threads || !seconds || !max_requests || *threads < 1 || *threads > 256) return usage();
    return run_churn(static_cast<int>(*port), static_cast<int>(*threads), static_cast<double>(*seconds), *max_requests);
  }
  if (args[0] == "launch" && args.size() == 6) {
    auto port = to_number(args[1]);
    auto count = to_number(args[5]);
    if (!port || !count) return usage();
    return run_launch(static_cast<int>(*port), std::string(args[2]), std::string(args[3]), std::string(args[4]),
                      *count);
  }
  return usage();
}
