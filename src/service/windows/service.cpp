#include "service/windows/service.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/http/listener_failure.h"
#include "service/http/runtime.h"
#include "service/http/serve_api.h"
#include "service/hub/hub.h"
#include "service/hub/output_capture.h"
#include "service/process/launch_policy.h"
#include "service/windows/allowed_programs.h"

namespace helper {
namespace {

void end_process_now(UINT code) {
  // TerminateProcess rather than ExitProcess: other threads may hold loader or CRT locks, or
  // wait on a child, and no DLL detach or CRT clean-up must run. It does not return for the
  // calling process; _Exit is only the backstop.
  TerminateProcess(GetCurrentProcess(), code);
  std::_Exit(static_cast<int>(code));
}

std::atomic<BOOL(WINAPI*)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS)> set_status_hook{&SetServiceStatus};
std::atomic<void (*)(UINT)> end_process_hook{&end_process_now};

std::atomic<SERVICE_STATUS_HANDLE> status_handle{nullptr};

// The exit code of the process once SERVICE_STOPPED has been reported. The dispatcher returns on
// the main thread as soon as the report is made, racing whichever thread made it; both end the
// process with this code, stored before the report.
std::atomic<UINT> exit_code{0};

// The thread that ran the stop control, and whether it is on its way back to the dispatcher.
std::atomic<DWORD> stop_thread{0};
std::atomic<bool> stop_answering{false};

// Windows runs the control handler on the main thread: when the dispatcher returns there, the
// stop's answer has gone out. Wine runs it on a thread of its own and returns on the main thread
// as soon as STOPPED is reported; ending the process before that thread has sent NO_ERROR makes
// the stop command fail with a broken pipe. So, only when the stop ran elsewhere, wait (bounded)
// until the handler is returning, then give its thread a moment to send the answer.
void let_the_stop_answer_go_out() {
  const DWORD thread = stop_thread.load();
  if (thread == 0 || thread == GetCurrentThreadId()) {
    return;
  }
  constexpr ULONGLONG kHandlerWaitMs = 2000;
  constexpr DWORD kAnswerGraceMs = 50;
  const ULONGLONG deadline = GetTickCount64() + kHandlerWaitMs;
  while (!stop_answering.load() && GetTickCount64() < deadline) {
    Sleep(1);
  }
  Sleep(kAnswerGraceMs);
}

bool report(SERVICE_STATUS status) {
  const SERVICE_STATUS_HANDLE handle = status_handle.load();
  return handle != nullptr && set_status_hook.load()(handle, &status) != FALSE;
}

// Tells the service manager that the service stopped with `win32_exit_code`, after fixing
// `code` as the exit code the main thread will end the process with. False when the report
// could not be made: the dispatcher then never returns.
bool report_stopped(UINT code, DWORD win32_exit_code) {
  exit_code.store(code);
  return report(stopped_status(win32_exit_code));
}

}  // namespace

bool trust_only_administrators_links() noexcept {
  PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
  policy.EnforceRedirectionTrust = 1;
  return SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof policy) != FALSE;
}

HostHooks set_host_hooks(HostHooks hooks) {
  HostHooks previous;
  previous.set_status = set_status_hook.exchange(hooks.set_status != nullptr ? hooks.set_status : &SetServiceStatus);
  previous.end_process = end_process_hook.exchange(hooks.end_process != nullptr ? hooks.end_process : &end_process_now);
  return previous;
}

void set_status_handle(SERVICE_STATUS_HANDLE handle) { status_handle.store(handle); }

SERVICE_STATUS running_status() {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_RUNNING;
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  return status;
}

SERVICE_STATUS stopped_status(DWORD win32_exit_code) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = win32_exit_code;
  return status;
}

DWORD WINAPI handle_control(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID /*context*/) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      stop_thread.store(GetCurrentThreadId());
      if (!report_stopped(0, NO_ERROR)) {
        end_process_hook.load()(0);
      }
      stop_answering.store(true);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      // The service manager keeps the last report; nothing new to say.
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void end_after_dispatch() {
  let_the_stop_answer_go_out();
  end_process_hook.load()(exit_code.load());
  std::_Exit(static_cast<int>(exit_code.load()));  // only reached when a test replaced the end
}

void on_listener_failure(int os_error) {
  const auto code = static_cast<UINT>(kListenerFailureExitCode);
  report_stopped(code, static_cast<DWORD>(os_error));
  end_process_hook.load()(code);
}

boost::asio::awaitable<std::optional<ServiceError>> run_service() {
  const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(kServiceName, handle_control, nullptr);
  if (handle == nullptr) {
    co_return ServiceError{GetLastError()};
  }
  set_status_handle(handle);
  SERVICE_STATUS status = running_status();
  if (set_status_hook.load()(handle, &status) == FALSE) {
    co_return ServiceError{GetLastError()};
  }
  // The listener is opened after RUNNING was reported; if that fails the service manager is
  // told the service stopped, with the socket error.
  set_fatal_handler(on_listener_failure);
  co_await serve_api(process_hub());
  co_return std::nullopt;
}

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  // Nothing may be thrown back into the service manager's dispatcher.
  try {
    // The start arguments are kept for the life of the service but not used.
    std::vector<std::wstring> arguments;
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
      arguments.emplace_back(argv[i] != nullptr ? argv[i] : L"");
    }
    trust_only_administrators_links();  // where the system has no such setting, links are followed
    set_allowed_programs_source(read_allowed_programs);
    std::optional<Runtime> runtime;
    try {
      runtime.emplace();
      process_hub().set_reader_starter(output_readers_on(runtime->capture_context().get_executor()));
    } catch (...) {
      return;  // no handler registered, nothing reported
    }
    runtime->block_on([]() -> boost::asio::awaitable<void> { static_cast<void>(co_await run_service()); });
    runtime.reset();
  } catch (...) {
    // Dropped without a trace, as every failure of the host is.
  }
}

}  // namespace helper
