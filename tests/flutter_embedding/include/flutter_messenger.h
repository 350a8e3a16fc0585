// The engine's messenger: binary messages on named channels between the host and the
// application side.
#ifndef FLUTTER_MESSENGER_H_
#define FLUTTER_MESSENGER_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Identifies one incoming message that expects an answer; valid until it is answered or the
// engine shuts down, whichever comes first.
typedef struct _FlutterDesktopMessageResponseHandle FlutterDesktopMessageResponseHandle;

typedef struct {
  // Size of this structure, so that fields can be added later.
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  // Null when the sender expects no answer.
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

typedef void (*FlutterDesktopMessageCallback)(FlutterDesktopMessengerRef messenger,
                                              const FlutterDesktopMessage* message, void* user_data);

// Sends a message to the application side; no answer is delivered. False when the
// messenger cannot take it (engine shut down, bad arguments).
FLUTTER_EXPORT bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                                const uint8_t* message, size_t message_size);

// Receives the answer to a message sent with FlutterDesktopMessengerSendWithReply; the data is
// valid for the duration of the call, and empty means "not implemented".
typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size, void* user_data);

// Sends a message to the application side and calls reply with its answer, exactly once: with
// the answer, or empty when the engine shuts down before one came. A null reply sends as
// FlutterDesktopMessengerSend does. False (and reply never called) when the messenger cannot
// take the message.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                                         const uint8_t* message, size_t message_size,
                                                         FlutterDesktopBinaryReply reply, void* user_data);

// Answers an incoming message once; an empty answer means "not implemented".
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                                        const FlutterDesktopMessageResponseHandle* handle,
                                                        const uint8_t* data, size_t data_length);

// Installs the callback for a channel, replacing the one before; a null callback removes it.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                                       FlutterDesktopMessageCallback callback, void* user_data);

// Reference counting: the messenger object outlives the engine while references remain, so
// that late callers can still ask whether it is available.
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger);
FLUTTER_EXPORT void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger);

// False once the engine has begun to shut down.
FLUTTER_EXPORT bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger);

// Guard held around an answer, so that availability cannot change between the check and
// the send.
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger);
FLUTTER_EXPORT void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_MESSENGER_H_
