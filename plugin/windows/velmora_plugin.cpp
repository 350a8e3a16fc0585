#include "velmora_plugin.h"

#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

namespace velmora {
namespace {

using Channel = flutter::MethodChannel<flutter::EncodableValue>;

// The process-wide channel slot: the channel made by the latest registration, and the
// registrar whose messenger it uses. Both are static data, so the channel is destroyed by
// an exit-time destructor when the library is unloaded.
std::unique_ptr<Channel> g_channel;
flutter::PluginRegistrarWindows* g_channel_registrar = nullptr;

constexpr char kChannelName[] = "velmora";
constexpr char kGetPlatformVersion[] = "getPlatformVersion";
constexpr char kTaskbarCreated[] = "taskbarCreated";

}  // namespace

void VelmoraPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  // A handle the wrapper could not resolve leaves nothing to register with.
  if (registrar == nullptr) return;

  const flutter::StandardMethodCodec& codec = flutter::StandardMethodCodec::GetInstance();

  // A channel already in the slot is destroyed here; its handler stays installed on its
  // messenger.
  g_channel = std::make_unique<Channel>(registrar->messenger(), kChannelName, &codec);
  g_channel_registrar = registrar;

  auto plugin = std::make_unique<VelmoraPlugin>(registrar);

  VelmoraPlugin* plugin_pointer = plugin.get();
  g_channel->SetMethodCallHandler(
      [plugin_pointer](const flutter::MethodCall<flutter::EncodableValue>& call,
                       std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
        plugin_pointer->HandleMethodCall(call, std::move(result));
      });

  registrar->AddPlugin(std::move(plugin));
}

VelmoraPlugin::VelmoraPlugin(flutter::PluginRegistrarWindows* registrar)
    : window_proc_id_(-1), taskbar_created_message_(0), registrar_(registrar) {
  taskbar_created_message_ = RegisterWindowMessageW(L"TaskbarCreated");
  window_proc_id_ =
      registrar_->RegisterTopLevelWindowProcDelegate([this](HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        return HandleWindowProc(hwnd, message, wparam, lparam);
      });
}

VelmoraPlugin::~VelmoraPlugin() {
  registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_id_);
  // The registrar is going away with its messenger: the slot's channel must not outlive it
  // when it was made there, or another instance's next notification would use freed memory.
  if (g_channel_registrar == registrar_) {
    g_channel.reset();
    g_channel_registrar = nullptr;
  }
}

void VelmoraPlugin::HandleMethodCall(const flutter::MethodCall<flutter::EncodableValue>& method_call,
                                     std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result) {
  if (method_call.method_name() == kGetPlatformVersion) {
    std::string version = "Windows ";
    if (IsVersionAtLeast(10, 0, 0)) {
      version += "10+";
    } else if (IsVersionAtLeast(6, 2, 0)) {
      version += "8";
    } else if (IsVersionAtLeast(6, 1, 0)) {
      version += "7";
    }
    result->Success(flutter::EncodableValue(version));
  } else {
    result->NotImplemented();
  }
}

std::optional<LRESULT> VelmoraPlugin::HandleWindowProc(HWND /*hwnd*/, UINT message, WPARAM /*wparam*/,
                                                       LPARAM /*lparam*/) {
  std::optional<LRESULT> result;
  if (message == taskbar_created_message_ && g_channel) {
    g_channel->InvokeMethod(kTaskbarCreated, std::make_unique<flutter::EncodableValue>());
  }
  return result;
}

bool IsVersionAtLeast(uint16_t major, uint16_t minor, uint16_t service_pack_major) {
  static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW has an unexpected size");
  OSVERSIONINFOEXW version_info;
  ZeroMemory(&version_info, sizeof(version_info));
  version_info.dwOSVersionInfoSize = sizeof(version_info);
  version_info.dwMajorVersion = major;
  version_info.dwMinorVersion = minor;
  version_info.wServicePackMajor = service_pack_major;

  DWORDLONG condition_mask = 0;
  condition_mask = VerSetConditionMask(condition_mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  condition_mask = VerSetConditionMask(condition_mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  condition_mask = VerSetConditionMask(condition_mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);

  return VerifyVersionInfoW(&version_info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR,
                            condition_mask) != FALSE;
}

}  // namespace velmora
