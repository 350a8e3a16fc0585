// Entry point of helper.exe: hands the service table to the service manager and stays in its
// dispatcher for the life of the service. Started any other way (from a command prompt, say)
// it writes one error line to standard error and ends with exit code 1.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "service/windows/dispatcher_error.h"
#include "service/windows/service.h"

int main() {
  std::wstring name = helper::kServiceName;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), helper::service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    // The service reported SERVICE_STOPPED: end now, with the code that report was made for.
    helper::end_after_dispatch();
  }
  const int code = static_cast<int>(GetLastError());
  const std::string line = helper::dispatcher_failure_line(code) + "\n";
  // A bare LF, the same bytes as the listener failure text, not the C runtime's CR LF.
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}
