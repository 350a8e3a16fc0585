#ifndef FLUTTER_PLUGIN_VELMORA_PLUGIN_C_API_H_
#define FLUTTER_PLUGIN_VELMORA_PLUGIN_C_API_H_

#include <flutter_plugin_registrar.h>

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

// Registers the plug-in with the engine's registrar: the method channel "velmora" and the
// top-level window's taskbar watch. Called once by the app's runner at start-up.
FLUTTER_PLUGIN_EXPORT void VelmoraPluginCApiRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_PLUGIN_VELMORA_PLUGIN_C_API_H_
