/*
 * Resolves the C registrar handle to its C++ wrapper through the shared manager and registers the
 * plug-in there.
 */
#include "include/velmora/velmora_plugin_c_api.h"

#include <flutter/plugin_registrar_windows.h>

#include "velmora_plugin.h"

void VelmoraPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}
