/* A service that does nothing: it reports RUNNING, and on a stop reports STOPPED, then keeps its
   process alive for LINGER_MS milliseconds before it ends (0 unless the build defines more). It
   shows what Wine's installer does around a service, without the helper service in the way. */
#include <windows.h>

#ifndef LINGER_MS
#define LINGER_MS 0
#endif

static SERVICE_STATUS_HANDLE status_handle;
static SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
static HANDLE stop_event;

static DWORD WINAPI on_control(DWORD control, DWORD type, void *data, void *context) {
  (void)type, (void)data, (void)context;
  if (control == SERVICE_CONTROL_STOP) {
    SetEvent(stop_event);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

static void WINAPI service_main(DWORD argc, wchar_t **argv) {
  (void)argc, (void)argv;
  stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
  status_handle = RegisterServiceCtrlHandlerExW(L"probeService", on_control, NULL);
  SetServiceStatus(status_handle, &status);
  WaitForSingleObject(stop_event, INFINITE);
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwControlsAccepted = 0;
  SetServiceStatus(status_handle, &status);
}

int main(void) {
  SERVICE_TABLE_ENTRYW table[] = {{L"probeService", service_main}, {NULL, NULL}};
  if (!StartServiceCtrlDispatcherW(table)) return 1;
  /* The dispatcher returns once the service has reported SERVICE_STOPPED. */
  Sleep(LINGER_MS);
  return 0;
}
