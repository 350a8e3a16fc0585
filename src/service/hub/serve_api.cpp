#include "service/hub/serve_api.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstring>

#include "service/hub/api_constants.h"
#include "service/hub/deadline.h"
#include "service/hub/fatal.h"
#include "service/hub/http1_session.h"
#include "service/hub/http2_session.h"
#include "service/hub/runtime.h"
#include "service/process/os_error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
int socket_error() { return WSAGetLastError(); }
void close_native(NativeSocket s) { closesocket(s); }
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
int socket_error() { return errno; }
void close_native(NativeSocket s) { ::close(s); }
#endif

// Owns the listening socket until the runtime takes it over.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(NativeSocket s) : s_(s) {}
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ListenSocket& operator=(ListenSocket&& other) noexcept {
    if (this != &other) {
      if (s_ != kNoSocket) close_native(s_);
      s_ = other.release();
    }
    return *this;
  }
  ~ListenSocket() {
    if (s_ != kNoSocket) close_native(s_);
  }
  NativeSocket get() const { return s_; }
  NativeSocket release() { return std::exchange(s_, kNoSocket); }

 private:
  NativeSocket s_ = kNoSocket;
};

[[noreturn]] void listener_failure(int code) {
  std::string text = "error binding to ";
  text += kListenEndpoint;
  text += ": error creating server listener: ";
  text += os_error_text(code);
  fail_listener(text, code);
}

// Creates, binds and opens the listener; any failure is fatal for the service.
tcp::acceptor open_listener(asio::io_context& context) {
#ifdef _WIN32
  // The socket library is initialised by the runtime's first socket; make sure of it anyway.
  WSADATA data;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) listener_failure(rc);
  // Children are started with handle inheritance on: the listener must never reach them.
  ListenSocket s(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (s.get() == kNoSocket) {
    const int error = socket_error();
    if (error != WSAEPROTOTYPE && error != WSAEINVAL) listener_failure(error);
    // Older systems do not know WSA_FLAG_NO_HANDLE_INHERIT.
    ListenSocket plain(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (plain.get() == kNoSocket) listener_failure(socket_error());
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(plain.get()), HANDLE_FLAG_INHERIT, 0)) {
      listener_failure(static_cast<int>(GetLastError()));
    }
    s = std::move(plain);
  }
  // No socket option on Windows: address reuse there would let another socket share the port.
#else
  ListenSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() == kNoSocket) listener_failure(socket_error());
  // On Linux this only lets a restarted service bind past old connections in TIME_WAIT; it never
  // lets a second listener share the port.
  int on = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) listener_failure(socket_error());
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kListenPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    listener_failure(socket_error());
  }
  if (::listen(s.get(), kListenBacklog) != 0) listener_failure(socket_error());

  tcp::acceptor acceptor(context);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), s.get(), ec);
  if (ec) listener_failure(ec.value());
  s.release();
  acceptor.non_blocking(true, ec);
  if (ec) listener_failure(ec.value());
  acceptor.local_endpoint(ec);
  if (ec) listener_failure(ec.value());
  return acceptor;
}

// Errors that concern only the connection being accepted.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

// Reads until the bytes either are the HTTP/2 preface or can no longer become it, then hands
// the connection to the matching protocol; an HTTP/1 session keeps the idle deadline started here.
asio::awaitable<void> serve_connection(tcp::socket socket) {
  boost::beast::flat_buffer buffer;
  {
    Deadline<tcp::socket> deadline(co_await asio::this_coro::executor, socket);
    deadline.arm(kIdleTimeout);
    for (;;) {
      const auto data = buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
        co_await serve_http1(socket, std::move(buffer), deadline);
        co_return;
      }
      if (n == kH2Preface.size()) break;
      boost::system::error_code ec;
      const std::size_t got =
          co_await socket.async_read_some(buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(got);
    }
    deadline.disarm();
  }
  // The HTTP/2 connection keeps a deadline of its own, armed only while no stream is open.
  co_await serve_http2(std::move(socket), std::move(buffer));
}

}  // namespace

asio::awaitable<void> serve_api() {
  Runtime& runtime = Runtime::current();
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = open_listener(runtime.main_context());
  asio::steady_timer backoff(executor);

  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(runtime.next_worker_context(),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_per_connection_error(ec)) continue;
      // Out of descriptors or buffers: pause, so that we do not spin, and try again.
      backoff.expires_after(std::chrono::seconds(1));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    socket.local_endpoint(ec);
    if (ec) {
      co_return;  // the one way the loop ends
    }
    // The connection's task runs on the one thread of its worker's context: its completions never
    // run in parallel, and the idle deadline may close the socket from a handler of its own.
    const auto executor_of_connection = socket.get_executor();
    asio::co_spawn(executor_of_connection, serve_connection(std::move(socket)), asio::detached);
  }
}

}  // namespace helper
