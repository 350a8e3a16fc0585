// pipe_server NAME DONEFILE: serves the named pipe \\.\pipe\NAME, which no client is meant to
// open, until the file DONEFILE exists (at most 120 s). Prints "listening" once the pipe exists,
// then "client connected" or "no client", and exits 0 (2 when the pipe cannot be made). The
// end-to-end suite names this pipe as a program to start: the service must never open it.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string name = std::string("\\\\.\\pipe\\") + argv[1];
  const HANDLE pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                         PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 2;
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED;
  std::printf("listening\n");
  std::fflush(stdout);
  for (int waited = 0; !connected && waited < 120000; waited += 50) {
    if (::GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES) break;
    connected = ::WaitForSingleObject(overlapped.hEvent, 50) == WAIT_OBJECT_0;
  }
  std::printf(connected ? "client connected\n" : "no client\n");
  std::fflush(stdout);
  ::CancelIo(pipe);
  ::CloseHandle(overlapped.hEvent);
  ::CloseHandle(pipe);
  return 0;
}
