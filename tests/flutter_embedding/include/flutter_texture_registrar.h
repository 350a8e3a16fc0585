// The engine's texture registrar: textures that plug-ins draw and the engine composes. This
// engine draws nothing and hands out no texture registrar; the functions exist so that a client
// wrapper that imports them links, and answer as for a texture that does not exist.
#ifndef FLUTTER_TEXTURE_REGISTRAR_H_
#define FLUTTER_TEXTURE_REGISTRAR_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopTextureRegistrar* FlutterDesktopTextureRegistrarRef;

// Describes a texture to register; only ever used by pointer here.
typedef struct FlutterDesktopTextureInfo FlutterDesktopTextureInfo;

// The new texture's id, or -1 when it cannot be registered: always -1 here.
FLUTTER_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, const FlutterDesktopTextureInfo* info);

// Removes a texture; callback (when not null) runs with user_data once the texture is gone.
// No texture exists here, so it runs before this returns.
FLUTTER_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id, void (*callback)(void* user_data),
    void* user_data);

// Tells the engine a new frame of the texture is ready. False for an unknown texture: always,
// here.
FLUTTER_EXPORT bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_TEXTURE_REGISTRAR_H_
