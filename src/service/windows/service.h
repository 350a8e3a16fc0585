#pragma once
// The life of the Windows service between the dispatcher and the serving loop: the
// service-main callback, the run body, the control handler, and what the service manager is told.
#include <utility>

#include <windows.h>

#include <boost/asio/awaitable.hpp>
#include <optional>

namespace helper {

// The one name the service is installed and registered under.
inline constexpr wchar_t kServiceName[] = L"tessaroHelperService";

// Called by the service manager's dispatcher on a thread of its own. Creates the runtime and
// blocks on run_service; returns only when the runtime cannot be created or run_service ends.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// A failed registration or status report, with the system error number.
struct ServiceError {
  DWORD code;
};

// Registers handle_control, reports RUNNING (stop is the only control accepted), then serves
// the control API. Empty result when serving ended; the failure otherwise.
boost::asio::awaitable<std::optional<ServiceError>> run_service();

// The control handler: interrogate is answered NO_ERROR, a stop ends the service (below),
// everything else ERROR_CALL_NOT_IMPLEMENTED. No state, no locks; the context is not read.
//
// A stop reports SERVICE_STOPPED (win32 exit code 0) and returns NO_ERROR, so that the stop
// command succeeds and Windows does not take the end of the process for a crash (which would
// log an unexpected termination and run the recovery actions). The dispatcher then returns on
// the main thread, which ends the process at once with exit code 0 (end_after_dispatch). Nothing
// is shut down in order and a launched child keeps running. If the report cannot be made the
// handler ends the process itself, with the same exit code.
DWORD WINAPI handle_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);

// Has this process follow file system junctions only where an administrator made them (the
// system's redirection trust, RedirectionGuard; false where the system refuses the setting, as
// older ones do). Set at the service's start, for its whole life: a caller's own junction,
// through an object-manager link, could otherwise lead the service's open of a program to a pipe
// or to another machine, which sees the machine's account sign in, before the launch policy sees
// where it led.
bool trust_only_administrators_links() noexcept;

// Ends the process after StartServiceCtrlDispatcherW has returned, at once and with the exit
// code decided by whoever reported SERVICE_STOPPED (0 after a stop control). Where the stop ran
// on a thread other than the main one (Wine's dispatcher does that), it first lets that thread
// send the stop's answer, waiting a bounded moment. Never returns.
[[noreturn]] void end_after_dispatch();

// What the host needs from the system to report and to end the process; replaceable so that
// tests can call handle_control without a service manager and without ending themselves.
struct HostHooks {
  BOOL(WINAPI* set_status)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) = nullptr;
  // Ends the process at once with the code; the real one does not return.
  void (*end_process)(UINT code) = nullptr;
};

// Installs `hooks` (a null member keeps the system's function) and returns the previous ones.
HostHooks set_host_hooks(HostHooks hooks);

// The status handle used for reports; run_service sets it after registering the handler.
void set_status_handle(SERVICE_STATUS_HANDLE handle);

// The report the service makes once the handler is registered.
SERVICE_STATUS running_status();

// The report that tells the service manager the service has ended, with a win32 exit code.
SERVICE_STATUS stopped_status(DWORD win32_exit_code);

// Installed as the listener's fatal handler: tells the service manager that the service stopped
// with the socket error as its win32 exit code, then ends the process with the listener
// failure exit code.
void on_listener_failure(int os_error);

}  // namespace helper
