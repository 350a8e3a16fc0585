// The messenger behind a registrar: forwards to the engine's C API and owns the handlers.
#ifndef FLUTTER_BINARY_MESSENGER_IMPL_H_
#define FLUTTER_BINARY_MESSENGER_IMPL_H_

#include <flutter_messenger.h>

#include <map>
#include <string>

#include "flutter/binary_messenger.h"

namespace flutter {

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  // Holds a reference to the engine messenger for its own life. A reply handler passed to Send
  // runs once with the answer (empty when the engine shuts down first), and never when the
  // engine refuses the message.
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
  // Withdraws the engine callbacks of its handlers, so the engine can never call into them
  // once they are gone.
  ~BinaryMessengerImpl() override;

  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply = nullptr) const override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  FlutterDesktopMessengerRef messenger_;
  // The handler of each channel; the engine callback's user data points at the entry,
  // whose address stays put while the entry exists.
  std::map<std::string, BinaryMessageHandler> handlers_;
};

}  // namespace flutter

#endif  // FLUTTER_BINARY_MESSENGER_IMPL_H_
