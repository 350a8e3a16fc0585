// Whether closing a socket ends an overlapped send still pending on it, shown without the service:
// a loopback peer that reads nothing, 64 KiB sends until one stays pending, then closesocket.
// Windows completes the pending send (WSA_OPERATION_ABORTED); Wine leaves it pending for good,
// unless CancelIoEx was asked first ("cancel" as the argument). Exit status 0: it completed within
// 2 s; 1: it did not; 2: the probe could not be set up.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
  const SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  const SOCKET peer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  int small = 4096;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small) != 0 ||
      ::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return 2;
  }
  const SOCKET server = ::accept(listener, nullptr, nullptr);
  std::vector<char> piece(65536, 'x');
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = ::WSACreateEvent();
  for (;;) {
    WSABUF buffer{static_cast<ULONG>(piece.size()), piece.data()};
    DWORD sent = 0;
    if (::WSASend(server, &buffer, 1, &sent, 0, &overlapped, nullptr) != 0 && ::WSAGetLastError() != WSA_IO_PENDING) {
      return 2;
    }
    if (::WaitForSingleObject(overlapped.hEvent, 500) != WAIT_OBJECT_0) break;  // pending
    ::WSAResetEvent(overlapped.hEvent);
  }
  if (argc == 2 && std::strcmp(argv[1], "cancel") == 0) ::CancelIoEx(reinterpret_cast<HANDLE>(server), nullptr);
  ::closesocket(server);
  const bool completed = ::WaitForSingleObject(overlapped.hEvent, 2000) == WAIT_OBJECT_0;
  std::printf("the pending send %s\n", completed ? "completed" : "is still pending 2 s after the close");
  return completed ? 0 : 1;
}
