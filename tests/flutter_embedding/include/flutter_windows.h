// The Windows part of the engine's C API: the top-level window's message processing.
#ifndef FLUTTER_WINDOWS_H_
#define FLUTTER_WINDOWS_H_

#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopView* FlutterDesktopViewRef;

// The application's view. This engine has a top-level window but no view: always null.
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);

// Called for every message of the top-level window. Returns true when it handled the
// message, with the window procedure's result in *result; false passes the message on.
typedef bool (*FlutterDesktopWindowProcCallback)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, void* user_data,
                                                 LRESULT* result);

// Adds a callback to the top-level window's procedure; callbacks run in registration order
// until one handles the message, then the window's own processing runs.
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate, void* user_data);

// Removes a callback added above.
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_WINDOWS_H_
