#ifndef FLUTTER_PLUGIN_VELMORA_PLUGIN_H_
#define FLUTTER_PLUGIN_VELMORA_PLUGIN_H_

#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace velmora {

// Answers "getPlatformVersion" on the method channel "velmora" and tells the application
// side "taskbarCreated" whenever the shell re-creates its taskbar. Owned by the registrar it
// was made for; every call into it comes on the thread of the top-level window.
class VelmoraPlugin : public flutter::Plugin {
 public:
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  // Registers the plug-in's top-level window-proc delegate.
  explicit VelmoraPlugin(flutter::PluginRegistrarWindows* registrar);

  // Removes the delegate. When the process-wide channel was made on this plug-in's
  // registrar, it is released as well: that registrar's messenger dies with it, and no
  // other plug-in instance may send on it afterwards.
  virtual ~VelmoraPlugin();

  VelmoraPlugin(const VelmoraPlugin&) = delete;
  VelmoraPlugin& operator=(const VelmoraPlugin&) = delete;

  // Answers one call, exactly once.
  void HandleMethodCall(const flutter::MethodCall<flutter::EncodableValue>& method_call,
                        std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);

  // Sends "taskbarCreated" for the taskbar's registered message; never handles a message,
  // so the result is always empty.
  std::optional<LRESULT> HandleWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  int32_t window_proc_id_ = -1;
  UINT taskbar_created_message_ = 0;
  flutter::PluginRegistrarWindows* registrar_ = nullptr;
};

// True when Windows reports to this process a version of at least major.minor with at least
// the given service pack; false also when the test cannot be made.
bool IsVersionAtLeast(uint16_t major, uint16_t minor, uint16_t service_pack_major);

}  // namespace velmora

#endif  // FLUTTER_PLUGIN_VELMORA_PLUGIN_H_
