// Small helpers shared by the embedding's and the plug-in's tests: an owning handle to a
// stand-in engine, encoding of calls and replies, and a message pump with a bound.
#ifndef ENGINE_TEST_SUPPORT_H_
#define ENGINE_TEST_SUPPORT_H_

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_method_codec.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_engine.h"

namespace engine_test {

using Bytes = std::vector<uint8_t>;

// Lower-case hex, for readable comparisons in failure messages.
inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// Parses hex digits, ignoring spaces.
inline Bytes FromHex(const std::string& text) {
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return bytes;
}

inline Bytes EncodeCall(const std::string& method, flutter::EncodableValue arguments = flutter::EncodableValue()) {
  flutter::MethodCall<flutter::EncodableValue> call(method,
                                                    std::make_unique<flutter::EncodableValue>(std::move(arguments)));
  auto bytes = flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
  return bytes ? *bytes : Bytes();
}

inline Bytes EncodeSuccess(const flutter::EncodableValue& value) {
  auto bytes = flutter::StandardMethodCodec::GetInstance().EncodeSuccessEnvelope(&value);
  return bytes ? *bytes : Bytes();
}

struct SentMessage {
  std::string channel;
  Bytes data;
};

// Owns one stand-in engine; destroys it at the end of the scope unless already destroyed.
class Engine {
 public:
  Engine() : engine_(TestEngineCreate()) {}
  ~Engine() {
    if (engine_ != nullptr) TestEngineDestroy(engine_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ok() const { return engine_ != nullptr; }
  TestEngineRef get() const { return engine_; }
  FlutterDesktopPluginRegistrarRef registrar() const { return TestEngineGetRegistrar(engine_); }
  HWND window() const { return TestEngineGetWindow(engine_); }

  bool Destroy() {
    const bool destroyed = TestEngineDestroy(engine_);
    if (destroyed) engine_ = nullptr;
    return destroyed;
  }

  uint64_t Deliver(const std::string& channel, const Bytes& message) const {
    return TestEngineDeliverMessage(engine_, channel.c_str(), message.data(), message.size());
  }

  // The answer to a delivered message; none while it is unanswered.
  std::optional<Bytes> Response(uint64_t message_id) const {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (TestEngineGetResponse(engine_, message_id, &data, &size) != 1) return std::nullopt;
    return Bytes(data, data + size);
  }

  // Delivers a call and returns its answer (none if unanswered when the call returns).
  std::optional<Bytes> Call(const std::string& channel, const Bytes& message) const {
    const uint64_t id = Deliver(channel, message);
    if (id == 0) return std::nullopt;
    return Response(id);
  }

  std::vector<SentMessage> Sent() const {
    std::vector<SentMessage> sent;
    const size_t count = TestEngineSentCount(engine_);
    for (size_t i = 0; i < count; ++i) {
      const char* channel = nullptr;
      const uint8_t* data = nullptr;
      size_t size = 0;
      if (TestEngineGetSent(engine_, i, &channel, &data, &size)) {
        sent.push_back(SentMessage{channel, Bytes(data, data + size)});
      }
    }
    return sent;
  }

  bool HasChannel(const std::string& channel) const { return TestEngineHasChannelCallback(engine_, channel.c_str()); }
  size_t WindowProcCallbacks() const { return TestEngineWindowProcCallbackCount(engine_); }
  size_t DefaultProcessing(UINT message) const { return TestEngineDefaultProcessingCount(engine_, message); }
  size_t ProtocolErrors() const { return TestEngineProtocolErrorCount(engine_); }

 private:
  TestEngineRef engine_;
};

// Dispatches this thread's messages until the handle is signalled or the time-out passes.
// True when the handle was signalled.
inline bool PumpUntilSignalled(HANDLE handle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    const DWORD wait = MsgWaitForMultipleObjects(1, &handle, FALSE, static_cast<DWORD>(left), QS_ALLINPUT);
    if (wait == WAIT_OBJECT_0) {
      // Whatever arrived before the signal is still dispatched.
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      return true;
    }
    if (wait == WAIT_FAILED) return false;
  }
}

}  // namespace engine_test

#endif  // ENGINE_TEST_SUPPORT_H_
