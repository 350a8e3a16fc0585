// Test-only control of the stand-in engine: create and destroy engines, deliver messages
// from the application side, and read back what the host side sent and answered.
//
// Every function must be called on the thread that created the engine (the thread of its
// top-level window), as the real embedding requires of its plug-ins. Pointers handed out
// stay valid until the engine is destroyed or its records are cleared.
#ifndef TEST_ENGINE_H_
#define TEST_ENGINE_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "flutter_export.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct TestEngine* TestEngineRef;

// Creates an engine with its messenger, its registrar and a hidden top-level window owned by
// the calling thread. Null on failure, with the thread's last error set.
FLUTTER_EXPORT TestEngineRef TestEngineCreate(void);

// Shuts the engine down in this order: the messenger becomes unavailable, the channel
// callbacks are dropped, the replies of sent messages still waiting are called with an empty
// answer, the registrar's destruction handlers run (in the order they were armed), the
// window-proc callbacks are dropped, the window is destroyed, and the registrar and the
// engine's reference to the messenger are released. False (and nothing done) for an unknown
// engine or when called from inside one of the engine's own callbacks.
FLUTTER_EXPORT bool TestEngineDestroy(TestEngineRef engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef TestEngineGetRegistrar(TestEngineRef engine);
FLUTTER_EXPORT HWND TestEngineGetWindow(TestEngineRef engine);

// Delivers a message from the application side on a channel, with a response handle.
// Returns the message's id (from 1), or 0 when the engine, the channel or the data is
// invalid or the engine is shutting down. A channel without a callback is answered at once
// with an empty reply, as the engine does for unknown channels.
FLUTTER_EXPORT uint64_t TestEngineDeliverMessage(TestEngineRef engine, const char* channel, const uint8_t* data,
                                                 size_t size);

// The answer to a delivered message: 1 when answered (*data, *size set), 0 while pending,
// -1 for an unknown id or engine.
FLUTTER_EXPORT int TestEngineGetResponse(TestEngineRef engine, uint64_t message_id, const uint8_t** data, size_t* size);

// Messages the host side sent to the application side, oldest first.
FLUTTER_EXPORT size_t TestEngineSentCount(TestEngineRef engine);
FLUTTER_EXPORT bool TestEngineGetSent(TestEngineRef engine, size_t index, const char** channel, const uint8_t** data,
                                      size_t* size);
FLUTTER_EXPORT void TestEngineClearSent(TestEngineRef engine);

// Answers the sent message at that index as the application side would: its reply runs now,
// once, with the data (valid for the call; empty means "not implemented"). False, and nothing
// called, for an unknown engine or index, a message sent without a reply, one answered before,
// or null data of non-zero size. Clearing the sent messages leaves their replies waiting until
// shutdown.
FLUTTER_EXPORT bool TestEngineAnswerSent(TestEngineRef engine, size_t index, const uint8_t* data, size_t size);

FLUTTER_EXPORT bool TestEngineHasChannelCallback(TestEngineRef engine, const char* channel);
FLUTTER_EXPORT size_t TestEngineWindowProcCallbackCount(TestEngineRef engine);

// How often a message reached the window's own processing (no callback handled it).
FLUTTER_EXPORT size_t TestEngineDefaultProcessingCount(TestEngineRef engine, UINT message);

// Misuse of the messenger seen by this engine: answers to unknown or already answered
// messages, answers with a null buffer of non-zero length.
FLUTTER_EXPORT size_t TestEngineProtocolErrorCount(TestEngineRef engine);

// Process-wide count of sends refused because the messenger was no longer available.
FLUTTER_EXPORT size_t TestEngineRefusedSendCount(void);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // TEST_ENGINE_H_
