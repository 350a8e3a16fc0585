// Broadcasts a registered window message to every top-level window from a process of its
// own, as the shell does with "TaskbarCreated" when it re-creates its taskbar.
//   taskbar_sender <registered message name> <count>
// Each broadcast is sent, not posted: it returns once every window has processed it (or
// after a generous time-out for a window that does not answer). Exit code 0 on success.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: taskbar_sender <registered message name> <count>\n");
    return 2;
  }
  const std::string name = argv[1];
  const std::wstring wide_name(name.begin(), name.end());  // the names used are ASCII
  const int count = std::atoi(argv[2]);
  const UINT message = RegisterWindowMessageW(wide_name.c_str());
  if (message == 0 || count < 0) {
    std::fprintf(stderr, "taskbar_sender: cannot register %s (error %lu)\n", argv[1], GetLastError());
    return 3;
  }
  for (int i = 0; i < count; ++i) {
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(HWND_BROADCAST, message, 0, 0, SMTO_NORMAL, 20000, &result) == 0) {
      std::fprintf(stderr, "taskbar_sender: broadcast %d failed (error %lu)\n", i, GetLastError());
      return 4;
    }
  }
  return 0;
}
