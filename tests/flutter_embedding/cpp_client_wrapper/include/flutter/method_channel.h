// A named channel carrying method calls in a method codec.
#ifndef FLUTTER_METHOD_CHANNEL_H_
#define FLUTTER_METHOD_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
using MethodCallHandler = std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

namespace internal {

// The result object handed to a method-call handler: encodes the answer and sends it as the
// reply of the incoming message. A second answer is refused; destroying it unanswered still
// answers "not implemented", so the caller on the other side is never left waiting.
template <typename T>
class ReplyMethodResult : public MethodResult<T> {
 public:
  ReplyMethodResult(BinaryReply reply, const MethodCodec<T>* codec, std::string channel)
      : reply_(std::move(reply)), codec_(codec), channel_(std::move(channel)) {}

  ~ReplyMethodResult() override {
    if (!answered_) {
      std::cerr << "Method call on channel " << channel_ << " was not answered; answering not implemented."
                << std::endl;
      Reply(nullptr, 0);
    }
  }

 protected:
  void SuccessInternal(const T* result) override {
    if (!CanAnswer()) return;
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeSuccessEnvelope(result);
    if (!data) {
      std::cerr << "Unable to encode the result of a method call on channel " << channel_ << std::endl;
      data = codec_->EncodeErrorEnvelope("encoding-failed", "The result cannot be encoded by the channel's codec.");
    }
    SendEncoded(data.get());
  }

  void ErrorInternal(const std::string& error_code, const std::string& error_message, const T* error_details) override {
    if (!CanAnswer()) return;
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
    if (!data) {
      std::cerr << "Unable to encode the error details of a method call on channel " << channel_ << std::endl;
      data = codec_->EncodeErrorEnvelope(error_code, error_message);
    }
    SendEncoded(data.get());
  }

  void NotImplementedInternal() override {
    if (!CanAnswer()) return;
    Reply(nullptr, 0);
  }

 private:
  bool CanAnswer() const {
    if (!answered_) return true;
    std::cerr << "A method call on channel " << channel_ << " was answered more than once." << std::endl;
    return false;
  }

  void SendEncoded(const std::vector<uint8_t>* data) {
    if (data == nullptr) {
      Reply(nullptr, 0);
    } else {
      Reply(data->data(), data->size());
    }
  }

  void Reply(const uint8_t* data, size_t size) {
    answered_ = true;
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    if (reply) reply(data, size);
  }

  BinaryReply reply_;
  bool answered_ = false;
  const MethodCodec<T>* codec_;
  std::string channel_;
};

}  // namespace internal

template <typename T>
class MethodChannel {
 public:
  // The channel keeps a copy of the name and borrows the messenger and the codec, which
  // must outlive it.
  MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~MethodChannel() = default;

  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  // Encodes and sends a call; with a result object, the answer is decoded into it.
  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) {
    MethodCall<T> call(method, std::move(arguments));
    std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
    if (!message) {
      std::cerr << "Unable to encode the arguments of method " << method << " on channel " << name_ << std::endl;
      if (result) result->Error("encoding-failed", "The arguments cannot be encoded.");
      return;
    }
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    std::shared_ptr<MethodResult<T>> shared_result(std::move(result));
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    BinaryReply reply = [shared_result, codec, channel](const uint8_t* data, size_t size) {
      if (!codec->DecodeResponseEnvelope(data, size, shared_result.get())) {
        std::cerr << "Unable to decode the answer to a method call on channel " << channel << std::endl;
        shared_result->Error("malformed-response", "The answer could not be decoded.");
      }
    };
    messenger_->Send(name_, message->data(), message->size(), std::move(reply));
  }

  // Installs the handler for incoming calls on the messenger, which owns it from then on:
  // it stays installed when the channel is destroyed. A null handler removes it.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    std::string channel = name_;
    BinaryMessageHandler binary_handler = [handler, codec, channel](const uint8_t* message, size_t message_size,
                                                                    BinaryReply reply) {
      auto result = std::make_unique<internal::ReplyMethodResult<T>>(std::move(reply), codec, channel);
      std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, message_size);
      if (!call) {
        std::cerr << "Unable to construct method call from message on channel " << channel << std::endl;
        result->NotImplemented();
        return;
      }
      handler(*call, std::move(result));
    };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter

#endif  // FLUTTER_METHOD_CHANNEL_H_
