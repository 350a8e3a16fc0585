#include "service/http/listener.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>

#include "service/api/constants.h"
#include "service/base/os_error.h"
#include "service/base/unique_owner.h"
#include "service/http/limits.h"
#include "service/http/listener_failure.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Owns the listening socket until the acceptor takes it over.
struct SocketTraits {
  using Value = NativeSocket;
  static NativeSocket invalid() noexcept { return kNoSocket; }
  static void release(NativeSocket s) noexcept { close_native(s); }
};
using ListenSocket = UniqueOwner<SocketTraits>;

[[noreturn]] void listener_failure(int code) {
  std::string text = "error binding to ";
  text += kListenEndpoint;
  text += ": error creating server listener: ";
  text += os_error_text(code);
  fail_listener(text, code);
}

}  // namespace

boost::asio::ip::tcp::acceptor open_listener(boost::asio::io_context& context) {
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
  (void)s.release();  // the acceptor owns it now
  acceptor.non_blocking(true, ec);
  if (ec) listener_failure(ec.value());
  acceptor.local_endpoint(ec);
  if (ec) listener_failure(ec.value());
  return acceptor;
}

}  // namespace helper
