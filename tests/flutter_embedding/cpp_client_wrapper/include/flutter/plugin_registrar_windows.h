// The Windows registrar: adds delegates to the top-level window's message processing.
#ifndef FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_
#define FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_

#include <flutter_windows.h>
#include <windows.h>

#include <functional>
#include <map>
#include <optional>

#include "plugin_registrar.h"

namespace flutter {

// Returns a value to handle the message (it becomes the window procedure's result), or
// none to pass it on.
using WindowProcDelegate = std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar);
  // Plug-ins go first, while the delegate table still exists; then the engine callback is
  // withdrawn if delegates remain.
  ~PluginRegistrarWindows() override;

  PluginRegistrarWindows(const PluginRegistrarWindows&) = delete;
  PluginRegistrarWindows& operator=(const PluginRegistrarWindows&) = delete;

  // Ids count from 1 per registrar and are never reused. The first delegate installs the
  // registrar's callback with the engine. A null delegate is refused with -1.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);

  // Removing the last delegate withdraws the callback from the engine; unknown ids are
  // ignored.
  void UnregisterTopLevelWindowProcDelegate(int proc_id);

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, void* user_data,
                                   LRESULT* result);

  // Runs the delegates in ascending id until one returns a value.
  std::optional<LRESULT> CallTopLevelWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  std::map<int, WindowProcDelegate> window_proc_delegates_;
  int next_window_proc_id_ = 1;
};

}  // namespace flutter

#endif  // FLUTTER_PLUGIN_REGISTRAR_WINDOWS_H_
