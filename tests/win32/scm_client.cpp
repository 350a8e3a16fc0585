// A small client of the service manager for the end-to-end tests: Wine's sc.exe lacks several
// verbs. Every command prints one line of key=value pairs (ok=1 or ok=0 error=N first) and
// exits 0 when it did what was asked, 1 otherwise, 2 on bad usage.
//
//   scm_client query NAME                    the current status
//   scm_client start NAME                    StartServiceW
//   scm_client control NAME CODE             ControlService with any code, and the status it returns
//   scm_client stop NAME TIMEOUT_MS          stop, then wait for the service's process to end and
//                                            for the state STOPPED; reports the process exit code
//   scm_client wait NAME STATE TIMEOUT_MS    wait until the state is STATE (e.g. RUNNING)
//   scm_client delete NAME                   DeleteService
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// Owns a service manager handle.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) {
      CloseServiceHandle(handle_);
    }
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Owns a kernel handle.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

std::string status_fields(const SERVICE_STATUS_PROCESS& s, const char* prefix = "") {
  char text[512];
  std::snprintf(text, sizeof text,
                " %sstate=%s %sstate_code=%lu %scontrols=%lu %spid=%lu %swin32_exit=%lu %sservice_exit=%lu "
                "%stype=%lu %scheckpoint=%lu %swait_hint=%lu",
                prefix, state_name(s.dwCurrentState), prefix, s.dwCurrentState, prefix, s.dwControlsAccepted, prefix,
                s.dwProcessId, prefix, s.dwWin32ExitCode, prefix, s.dwServiceSpecificExitCode, prefix, s.dwServiceType,
                prefix, s.dwCheckPoint, prefix, s.dwWaitHint);
  return text;
}

int fail(const char* what, DWORD error) {
  std::printf("ok=0 error=%lu failed=%s\n", error, what);
  return 1;
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) != FALSE;
}

using Clock = std::chrono::steady_clock;

// Polls until the state is `state` or the time is up; true when reached.
bool wait_for_state(SC_HANDLE service, DWORD state, DWORD timeout_ms, SERVICE_STATUS_PROCESS& status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (!query(service, status)) {
      return false;
    }
    if (status.dwCurrentState == state) {
      return true;
    }
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DWORD parse_state(const wchar_t* name) {
  for (DWORD state = SERVICE_STOPPED; state <= SERVICE_PAUSED; ++state) {
    const char* known = state_name(state);
    size_t i = 0;
    while (known[i] != '\0' && name[i] == static_cast<wchar_t>(known[i])) {
      ++i;
    }
    if (known[i] == '\0' && name[i] == L'\0') {
      return state;
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: scm_client query|start|control|stop|wait|delete NAME [ARGS]\n");
  return 2;
}

int run(int argc, wchar_t** argv) {
  if (argc < 3) {
    return usage();
  }
  const std::wstring verb = argv[1];
  const wchar_t* name = argv[2];
  const ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return fail("OpenSCManagerW", GetLastError());
  }
  const ScHandle service(OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS));
  if (!service) {
    return fail("OpenServiceW", GetLastError());
  }
  SERVICE_STATUS_PROCESS status{};

  if (verb == L"query" && argc == 3) {
    if (!query(service.get(), status)) {
      return fail("QueryServiceStatusEx", GetLastError());
    }
    std::printf("ok=1%s\n", status_fields(status).c_str());
    return 0;
  }
  if (verb == L"start" && argc == 3) {
    if (!StartServiceW(service.get(), 0, nullptr)) {
      return fail("StartServiceW", GetLastError());
    }
    std::printf("ok=1\n");
    return 0;
  }
  if (verb == L"control" && argc == 4) {
    const DWORD code = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    SERVICE_STATUS reply{};
    const BOOL ok = ControlService(service.get(), code, &reply);
    const DWORD error = ok ? 0 : GetLastError();
    std::printf("ok=%d error=%lu reply_state=%s reply_controls=%lu\n", ok ? 1 : 0, error,
                state_name(reply.dwCurrentState), reply.dwControlsAccepted);
    return ok ? 0 : 1;
  }
  if (verb == L"stop" && argc == 4) {
    const DWORD timeout_ms = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    if (!query(service.get(), status)) {
      return fail("QueryServiceStatusEx", GetLastError());
    }
    // Hold the process before stopping it, so that its end and exit code can be seen.
    const DWORD pid = status.dwProcessId;
    const Handle process(pid != 0 ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr);
    SERVICE_STATUS reply{};
    const BOOL ok = ControlService(service.get(), SERVICE_CONTROL_STOP, &reply);
    const DWORD error = ok ? 0 : GetLastError();
    std::string line = "ok=" + std::to_string(ok ? 1 : 0) + " error=" + std::to_string(error) +
                       " pid=" + std::to_string(pid) + " reply_state=" + state_name(reply.dwCurrentState);
    bool ended = false;
    DWORD exit_code = 0;
    if (process) {
      ended = WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
      if (ended && !GetExitCodeProcess(process.get(), &exit_code)) {
        exit_code = 0xFFFFFFFF;
      }
    }
    line += " process_opened=" + std::to_string(process ? 1 : 0) + " process_ended=" + std::to_string(ended ? 1 : 0);
    if (ended) {
      line += " process_exit=" + std::to_string(exit_code);
    }
    const bool stopped = wait_for_state(service.get(), SERVICE_STOPPED, timeout_ms, status);
    line += " reached=" + std::to_string(stopped ? 1 : 0) + status_fields(status, "final_");
    std::printf("%s\n", line.c_str());
    return ok && ended && stopped ? 0 : 1;
  }
  if (verb == L"wait" && argc == 5) {
    const DWORD state = parse_state(argv[3]);
    if (state == 0) {
      return usage();
    }
    const DWORD timeout_ms = static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10));
    const bool reached = wait_for_state(service.get(), state, timeout_ms, status);
    std::printf("ok=%d reached=%d%s\n", reached ? 1 : 0, reached ? 1 : 0, status_fields(status).c_str());
    return reached ? 0 : 1;
  }
  if (verb == L"delete" && argc == 3) {
    if (!DeleteService(service.get())) {
      return fail("DeleteService", GetLastError());
    }
    std::printf("ok=1\n");
    return 0;
  }
  return usage();
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) {
    return usage();
  }
  const int code = run(argc, argv);
  LocalFree(argv);
  std::fflush(stdout);
  return code;
}
