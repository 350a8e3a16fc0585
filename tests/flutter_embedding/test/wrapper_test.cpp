// The client wrapper on the stand-in engine: method channels and their answers, the
// registrar manager, window-proc delegates, and the engine's shutdown order.
#include <flutter/encodable_value.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar_windows.h>
#include <flutter/standard_method_codec.h>
#include <flutter_windows.h>
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::Bytes;
using engine_test::EncodeCall;
using engine_test::EncodeSuccess;
using engine_test::Engine;
using engine_test::FromHex;
using engine_test::Hex;
using flutter::EncodableValue;
using Channel = flutter::MethodChannel<EncodableValue>;
using Result = std::unique_ptr<flutter::MethodResult<EncodableValue>>;

// Collects what the wrapper writes to standard error while it lives.
class CerrCapture {
 public:
  // rdbuf with an argument installs the new buffer and returns the old one, so the swap and the
  // saving happen in one step. It uses buffer_, which must therefore be constructed first.
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  // Runs before buffer_ is destroyed, so std::cerr never points at a buffer that is gone. Nested
  // captures must end in reverse order, which scopes ensure.
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  // A copy would put the old buffer back a second time.
  CerrCapture(const CerrCapture&) = delete;
  CerrCapture& operator=(const CerrCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  // Must stay declared before previous_, whose initializer already uses it.
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Asking again for the same handle gives the same object. It goes away with the engine, so the
// pointer must not be used after Engine::Destroy, and callers must not delete it.
flutter::PluginRegistrarWindows* RegistrarOf(const Engine& engine) {
  return flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
      engine.registrar());
}

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// A method result that writes down each answer it gets, in order.
class RecordingResult : public flutter::MethodResult<EncodableValue> {
 public:
  // The list is borrowed and must outlive the result, which a channel may hold until the engine
  // shuts down.
  explicit RecordingResult(std::vector<std::string>* answers) : answers_(answers) {}

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    // Writes the value as the hex of its success envelope, so type and content both show in one
    // string: int32 7 becomes "success 000307000000". A missing value is recorded like a null one,
    // "success 0000".
    answers_->push_back("success " + Hex(EncodeSuccess(result != nullptr ? *result : EncodableValue())));
  }
  void ErrorInternal(const std::string& code, const std::string& /*message*/,
                     const EncodableValue* /*details*/) override {
    // Keeps only the code; the message and details are left out of the record.
    answers_->push_back("error " + code);
  }
  void NotImplementedInternal() override { answers_->push_back("not implemented"); }

 private:
  std::vector<std::string>* answers_;
};

// Gives each test a new engine, so channels, delegates and counters do not carry over from one
// test to the next. The registrar is borrowed and valid only while engine_ lives.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These checks sit in SetUp, not a constructor, because a fatal assertion returns from the
    // function it is in. GetLastError is read only when the check fails.
    ASSERT_TRUE(engine_.ok()) << "engine window: error " << GetLastError();
    registrar_ = RegistrarOf(engine_);
    ASSERT_NE(registrar_, nullptr);
  }

  Engine engine_;
  flutter::PluginRegistrarWindows* registrar_ = nullptr;
};

// ---- Method channels -------------------------------------------------------------------------

TEST_F(WrapperTest, DeliversDecodedCallsAndSendsEachKindOfAnswer) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  std::vector<std::string> seen;
  // Each method name picks one way to answer, so the table below can pin the bytes of each. The
  // handler runs inside engine_.Call, which is why seen can be read straight after.
  channel.SetMethodCallHandler([&seen](const flutter::MethodCall<EncodableValue>& call, Result result) {
    seen.push_back(call.method_name());
    if (call.method_name() == "value") {
      result->Success(*call.arguments());
    } else if (call.method_name() == "nothing") {
      result->Success();
    } else if (call.method_name() == "error") {
      result->Error("code", "message", EncodableValue(int32_t{7}));
    } else if (call.method_name() == "short error") {
      result->Error("code");
    } else {
      result->NotImplemented();
    }
  });
  ASSERT_TRUE(engine_.HasChannel("probe"));

  // "x" comes back as 00 0701 78: success mark, string type, length 1, the letter. In "short
  // error" the omitted message is sent as an empty string (0700) and the omitted details as null
  // (00).
  const struct {
    std::string method;
    EncodableValue arguments;
    std::string reply_hex;
  } cases[] = {
      {"value", EncodableValue("x"), "00 0701 78"},
      {"nothing", EncodableValue(), "00 00"},
      {"error", EncodableValue(), "01 0704636f6465 07076d657373616765 0307000000"},
      {"short error", EncodableValue(), "01 0704636f6465 0700 00"},
      {"other", EncodableValue(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto reply = engine_.Call("probe", EncodeCall(c.method, c.arguments));
    // Tells an empty answer from none: "other" must be answered with zero bytes, while an
    // unanswered call would give no value at all.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Hex(*reply), Hex(FromHex(c.reply_hex)));
  }
  // One entry per case: no call was lost or handled twice.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);
}

TEST_F(WrapperTest, AnswersAnUndecodableMessageNotImplementedAndSaysSo) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  int calls = 0;
  channel.SetMethodCallHandler([&calls](const flutter::MethodCall<EncodableValue>&, Result result) {
    ++calls;
    result->NotImplemented();
  });
  CerrCapture capture;
  // Nothing at all, an unknown type, an integer where the name belongs, and the name "a" without
  // arguments.
  for (const std::string hex : {"", "05", "03 01000000 00", "07 01 61"}) {
    SCOPED_TRACE(hex);
    const auto reply = engine_.Call("probe", FromHex(hex));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty());
  }
  // The handler never sees a message that cannot be decoded; the wrapper answers on its own.
  EXPECT_EQ(calls, 0);
  const std::string line = "Unable to construct method call from message on channel probe\n";
  std::string expected;
  // The whole error output is compared, so each of the four messages must write this line once and
  // nothing else.
  for (int i = 0; i < 4; ++i) expected += line;
  EXPECT_EQ(capture.text(), expected);
}

TEST_F(WrapperTest, AnswersEachCallOnceEvenWhenAnsweredTwiceOrNever) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  // Lives outside the handler so that a result can be answered after the call that brought it has
  // returned.
  Result kept;
  channel.SetMethodCallHandler([&kept](const flutter::MethodCall<EncodableValue>& call, Result result) {
    if (call.method_name() == "twice") {
      result->Success(EncodableValue(int32_t{1}));
      result->Success(EncodableValue(int32_t{2}));
    } else if (call.method_name() == "keep") {
      kept = std::move(result);
    }
    // "drop": released unanswered
  });
  CerrCapture capture;
  const auto twice = engine_.Call("probe", EncodeCall("twice"));
  ASSERT_TRUE(twice.has_value());
  // The first answer wins: the reply carries 1, not 2.
  EXPECT_EQ(Hex(*twice), Hex(EncodeSuccess(EncodableValue(int32_t{1}))));

  const auto dropped = engine_.Call("probe", EncodeCall("drop"));
  ASSERT_TRUE(dropped.has_value());
  // Destroying a result that was never answered sends the empty "not implemented" answer, so the
  // caller is not left waiting.
  EXPECT_TRUE(dropped->empty());

  // A kept result answers later, once.
  const uint64_t id = engine_.Deliver("probe", EncodeCall("keep"));
  // No value means still waiting, as opposed to the empty answer above.
  EXPECT_FALSE(engine_.Response(id).has_value());
  ASSERT_NE(kept, nullptr);
  kept->Success(EncodableValue("late"));
  // Released before the reply is read, so that a second answer sent by the destructor would show
  // up in the checks below.
  kept.reset();
  const auto late = engine_.Response(id);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(Hex(*late), Hex(EncodeSuccess(EncodableValue("late"))));

  // Neither the double answer nor the dropped one reached the engine as a protocol error; the
  // wrapper reports them on standard error instead.
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);
  EXPECT_NE(capture.text().find("answered more than once"), std::string::npos);
  EXPECT_NE(capture.text().find("was not answered"), std::string::npos);
}

TEST_F(WrapperTest, AnswersAResultThatCannotBeEncodedWithAnError) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  channel.SetMethodCallHandler([](const flutter::MethodCall<EncodableValue>&, Result result) {
    // This value has no encoding, so no success envelope can be built for it. The caller must
    // still get a reply, and it has to be an error.
    result->Success(EncodableValue(flutter::CustomEncodableValue(std::any(3))));
  });
  CerrCapture capture;
  const auto reply = engine_.Call("probe", EncodeCall("m"));
  ASSERT_TRUE(reply.has_value());
  // Fatal, because the next check reads the first byte.
  ASSERT_FALSE(reply->empty());
  EXPECT_EQ((*reply)[0], 1);  // error envelope
  EXPECT_FALSE(capture.text().empty());
}

TEST_F(WrapperTest, KeepsTheHandlerWhenTheChannelGoesAndRemovesItOnRequest) {
  // Held by pointer so that the channel can be destroyed while its handler stays registered.
  auto channel = std::make_unique<Channel>(registrar_->messenger(), "probe", &Codec());
  channel->SetMethodCallHandler(
      [](const flutter::MethodCall<EncodableValue>&, Result result) { result->Success(EncodableValue(true)); });
  channel.reset();
  // The handler is registered under the channel's name and does not depend on the Channel object,
  // which may be a short-lived local.
  ASSERT_TRUE(engine_.HasChannel("probe"));
  const auto reply = engine_.Call("probe", EncodeCall("m"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Hex(*reply), "0001");

  Channel again(registrar_->messenger(), "probe", &Codec());
  // A different Channel object with the same name removes the handler, because the name alone
  // identifies it.
  again.SetMethodCallHandler(nullptr);
  EXPECT_FALSE(engine_.HasChannel("probe"));
  const auto unhandled = engine_.Call("probe", EncodeCall("m"));
  ASSERT_TRUE(unhandled.has_value());
  // With no handler installed the engine itself gives the empty answer.
  EXPECT_TRUE(unhandled->empty());
}

// Both channel objects are alive and share one name. The later handler takes the place of the
// earlier one, so the reply is 2 and the two do not run in turn.
TEST_F(WrapperTest, ReplacesTheHandlerOfAChannelName) {
  Channel first(registrar_->messenger(), "probe", &Codec());
  first.SetMethodCallHandler(
      [](const flutter::MethodCall<EncodableValue>&, Result result) { result->Success(EncodableValue(int32_t{1})); });
  Channel second(registrar_->messenger(), "probe", &Codec());
  second.SetMethodCallHandler(
      [](const flutter::MethodCall<EncodableValue>&, Result result) { result->Success(EncodableValue(int32_t{2})); });
  const auto reply = engine_.Call("probe", EncodeCall("m"));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Hex(*reply), Hex(EncodeSuccess(EncodableValue(int32_t{2}))));
}

TEST_F(WrapperTest, InvokesMethodsWithTheExactBytesOrNotAtAll) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  // An argument holding null and, further down, no argument at all must both end in the byte 00.
  channel.InvokeMethod("taskbarCreated", std::make_unique<EncodableValue>());
  channel.InvokeMethod("withArgs", std::make_unique<EncodableValue>(int32_t{5}));
  channel.InvokeMethod("noArgs", nullptr);
  {
    // Limited to the failing call, so the message it expects cannot come from the calls before.
    CerrCapture capture;
    channel.InvokeMethod("custom", std::make_unique<EncodableValue>(flutter::CustomEncodableValue(std::any(1))));
    EXPECT_FALSE(capture.text().empty());
  }
  const auto sent = engine_.Sent();
  // Three, not four: the call that could not be encoded was dropped whole, with nothing sent in
  // its place.
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& message : sent) EXPECT_EQ(message.channel, "probe");
  EXPECT_EQ(Hex(sent[0].data), Hex(FromHex("070e 7461736b6261724372656174656400")));
  // Length 8 for "withArgs", then type 03 and the int32 5 in little-endian order.
  EXPECT_EQ(Hex(sent[1].data), Hex(FromHex("0708 77697468417267730305000000")));
  EXPECT_EQ(Hex(sent[2].data), Hex(FromHex("0706 6e6f4172677300")));
}

TEST_F(WrapperTest, GivesTheAnswerToAnInvokedMethodToItsResultOnce) {
  Channel channel(registrar_->messenger(), "probe", &Codec());
  const struct {
    const char* answer_hex;
    const char* recorded;
  } cases[] = {
      {"00 03 07000000", "success 000307000000"},
      {"01 0701 65 00 00", "error e"},  // code "e", no message, no details
      {"", "not implemented"},
      {"07", "error malformed-response"},  // a string without its size
  };
  std::vector<std::string> answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Sent in table order, so message i in the engine's record belongs to case i. The channel
    // takes ownership of each result.
    channel.InvokeMethod("m" + std::to_string(i), nullptr, std::make_unique<RecordingResult>(&answers));
  }
  // Sending alone must not complete a result; that happens only when the answer arrives.
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(engine_.Sent().size(), std::size(cases));

  CerrCapture capture;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer_hex);
    const Bytes answer = FromHex(cases[i].answer_hex);
    // The reply runs inside this call, so the result has been recorded by the time it returns.
    ASSERT_TRUE(TestEngineAnswerSent(engine_.get(), i, answer.data(), answer.size()));
    EXPECT_FALSE(TestEngineAnswerSent(engine_.get(), i, answer.data(), answer.size()));  // once only
    // Exactly one more entry than before: neither the answer nor the refused repeat may add a
    // second one.
    ASSERT_EQ(answers.size(), i + 1);
    EXPECT_EQ(answers[i], cases[i].recorded);
  }
  // Only the malformed answer writes a line. An error envelope and an empty answer are normal
  // outcomes and stay silent.
  EXPECT_EQ(capture.text(), "Unable to decode the answer to a method call on channel probe\n");
}

// ---- Registrars ------------------------------------------------------------------------------

// A plug-in that reports its destruction and runs a probe at that moment.
class ProbePlugin : public flutter::Plugin {
 public:
  // The function must not be empty: calling it would throw out of the destructor and end the
  // process.
  explicit ProbePlugin(std::function<void()> on_destroy) : on_destroy_(std::move(on_destroy)) {}
  // The function member is still alive here, as members are destroyed after the destructor's body.
  // What the function captured by reference must be alive too.
  ~ProbePlugin() override { on_destroy_(); }

 private:
  std::function<void()> on_destroy_;
};

TEST(PluginRegistrarManager, GivesOneRegistrarPerHandle) {
  Engine first;
  Engine second;
  // Both engines must exist at once, so that their handles differ when the registrars are
  // compared.
  ASSERT_TRUE(first.ok() && second.ok());
  auto* manager = flutter::PluginRegistrarManager::GetInstance();
  auto* a = manager->GetRegistrar<flutter::PluginRegistrarWindows>(first.registrar());
  EXPECT_EQ(manager->GetRegistrar<flutter::PluginRegistrarWindows>(first.registrar()), a);
  EXPECT_NE(manager->GetRegistrar<flutter::PluginRegistrarWindows>(second.registrar()), a);
  // A null handle gives no registrar.
  EXPECT_EQ(manager->GetRegistrar<flutter::PluginRegistrarWindows>(nullptr), nullptr);
}

TEST(PluginRegistrarManager, DestroysTheRegistrarAndItsPluginsWithTheEngine) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  auto* registrar = RegistrarOf(engine);
  std::vector<std::string> order;
  registrar->AddPlugin(std::make_unique<ProbePlugin>([&order] { order.push_back("older"); }));
  registrar->AddPlugin(std::make_unique<ProbePlugin>([&order] { order.push_back("newer"); }));
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(engine.Destroy());
  // Plug-ins go in the reverse of the order they were added, so a later one may rely on an earlier
  // one until its own end.
  EXPECT_EQ(order, (std::vector<std::string>{"newer", "older"}));
}

TEST(EngineShutdown, MessengerGoesFirstThenCallbacksThenTheRegistrar) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  auto* registrar = RegistrarOf(engine);
  Channel channel(registrar->messenger(), "probe", &Codec());
  Result kept;
  channel.SetMethodCallHandler(
      [&kept](const flutter::MethodCall<EncodableValue>&, Result result) { kept = std::move(result); });
  // Declines every message; it is registered only so that the probe has a window callback to
  // count.
  const int delegate_id = registrar->RegisterTopLevelWindowProcDelegate(
      [](HWND, UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); });
  ASSERT_EQ(delegate_id, 1);
  // Leaves one call unanswered across the shutdown, with its result held in kept.
  const uint64_t pending = engine.Deliver("probe", EncodeCall("m"));
  ASSERT_NE(kept, nullptr);

  const FlutterDesktopMessengerRef messenger = FlutterDesktopPluginRegistrarGetMessenger(engine.registrar());
  // Each field starts at the opposite of what is expected, so a probe that never ran cannot pass.
  struct Observed {
    bool ran = false;
    bool messenger_available = true;
    bool channel_installed = true;
    size_t window_procs = 0;
    bool send_accepted = true;
  } observed;
  // A copy of the raw reference for the probe, which runs in the middle of the engine's
  // destruction.
  const TestEngineRef engine_ref = engine.get();
  // Plug-ins are destroyed with the registrar, so this function sees the state at that point of
  // the shutdown: messages already refused and channels gone, but the window callback still there.
  registrar->AddPlugin(std::make_unique<ProbePlugin>([&] {
    observed.ran = true;
    observed.messenger_available = FlutterDesktopMessengerIsAvailable(messenger);
    observed.channel_installed = TestEngineHasChannelCallback(engine_ref, "probe");
    observed.window_procs = TestEngineWindowProcCallbackCount(engine_ref);
    observed.send_accepted = FlutterDesktopMessengerSend(messenger, "probe", nullptr, 0);
  }));
  // The count takes no engine, so refusals from elsewhere may already be in it; only the
  // difference is checked.
  const size_t refused_before = TestEngineRefusedSendCount();
  ASSERT_TRUE(engine.Destroy());

  EXPECT_TRUE(observed.ran);
  EXPECT_FALSE(observed.messenger_available);
  EXPECT_FALSE(observed.channel_installed);
  EXPECT_EQ(observed.window_procs, 1u);  // the registrar still exists while plug-ins go
  EXPECT_FALSE(observed.send_accepted);
  EXPECT_EQ(TestEngineRefusedSendCount(), refused_before + 1);

  // An answer after shutdown reaches no freed memory: the result's messenger reference
  // keeps the messenger object, which reports itself unavailable.
  kept->Success(EncodableValue(int32_t{1}));
  kept.reset();
  // The late answer has nowhere to go: the engine is gone, so the pending id has no response.
  EXPECT_EQ(engine.Response(pending), std::nullopt);
}

TEST(EngineShutdown, AnswersAMethodCallStillWaitingEmptyWhileThePlugInsExist) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  auto* registrar = RegistrarOf(engine);
  Channel channel(registrar->messenger(), "probe", &Codec());
  std::vector<std::string> answers;
  channel.InvokeMethod("m", nullptr, std::make_unique<RecordingResult>(&answers));
  // Optional, so that a probe that never ran differs from one that found no answers.
  std::optional<std::vector<std::string>> answers_when_plugins_went;
  registrar->AddPlugin(std::make_unique<ProbePlugin>([&] { answers_when_plugins_went = answers; }));
  ASSERT_TRUE(engine.Destroy());
  // Shutdown completes the waiting call with an empty reply, which the channel reports as "not
  // implemented".
  EXPECT_EQ(answers, std::vector<std::string>{"not implemented"});
  ASSERT_TRUE(answers_when_plugins_went.has_value());
  // Equal at both moments: the answer came before the plug-ins were destroyed, and none followed.
  // A plug-in can thus still handle it.
  EXPECT_EQ(*answers_when_plugins_went, answers);
}

TEST(EngineShutdown, RefusesToBeDestroyedFromItsOwnCallbacks) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  auto* registrar = RegistrarOf(engine);
  Channel channel(registrar->messenger(), "probe", &Codec());
  bool destroyed_inside = true;
  channel.SetMethodCallHandler([&](const flutter::MethodCall<EncodableValue>&, Result result) {
    // Called from inside a message handler, where destroying the engine would pull it from under
    // the running call; it has to return false.
    destroyed_inside = TestEngineDestroy(engine.get());
    result->NotImplemented();
  });
  // The refused destruction must leave the call intact, so its answer still arrives.
  ASSERT_TRUE(engine.Call("probe", EncodeCall("m")).has_value());
  EXPECT_FALSE(destroyed_inside);
  // Succeeds now that no callback is running.
  EXPECT_TRUE(engine.Destroy());
  EXPECT_FALSE(TestEngineDestroy(engine.get()));  // already gone: refused, not followed
}

TEST(EngineMessenger, RefusesBadHandlesAndSecondAnswers) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  const FlutterDesktopMessengerRef messenger = FlutterDesktopPluginRegistrarGetMessenger(engine.registrar());
  ASSERT_NE(messenger, nullptr);

  // An answer with a handle the engine never issued is refused and counted.
  FlutterDesktopMessengerSendResponse(messenger, nullptr, nullptr, 0);
  EXPECT_EQ(engine.ProtocolErrors(), 1u);
  // A message to a channel without a handler is answered empty by the engine.
  const auto unhandled = engine.Call("nobody", EncodeCall("m"));
  ASSERT_TRUE(unhandled.has_value());
  EXPECT_TRUE(unhandled->empty());

  EXPECT_FALSE(FlutterDesktopMessengerSend(messenger, nullptr, nullptr, 0));
  EXPECT_FALSE(FlutterDesktopMessengerSend(nullptr, "c", nullptr, 0));
  EXPECT_EQ(FlutterDesktopPluginRegistrarGetMessenger(nullptr), nullptr);
  // Id 0 means that nothing was delivered, and Engine::Call relies on it.
  EXPECT_EQ(TestEngineDeliverMessage(engine.get(), nullptr, nullptr, 0), 0u);
  EXPECT_EQ(engine.Response(12345), std::nullopt);
  FlutterDesktopMessengerUnlock(messenger);  // unmatched: ignored
  // The unmatched unlock must not change the messenger's state.
  EXPECT_TRUE(FlutterDesktopMessengerIsAvailable(messenger));
}

// A FlutterDesktopBinaryReply that keeps every answer it gets.
void KeepReply(const uint8_t* data, size_t size, void* user_data) {
  // user_data must point to a vector of Bytes. The data is copied because it is valid only during
  // the call, and an empty answer is stored as an empty entry so that it still counts as a call.
  static_cast<std::vector<Bytes>*>(user_data)->push_back(size != 0 ? Bytes(data, data + size) : Bytes());
}

TEST(EngineMessenger, CallsEachReplyOnceWithItsAnswerOrEmptyAtShutdownAndNeverForARefusedSend) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  const FlutterDesktopMessengerRef messenger = FlutterDesktopPluginRegistrarGetMessenger(engine.registrar());
  const Bytes message = FromHex("0102");
  // One list per expected outcome, so a reply that reaches the wrong request or comes twice is
  // visible.
  std::vector<Bytes> answered;
  std::vector<Bytes> waiting;
  std::vector<Bytes> refused;
  ASSERT_TRUE(
      FlutterDesktopMessengerSendWithReply(messenger, "c", message.data(), message.size(), KeepReply, &answered));
  // A null pointer is accepted with size 0; with size 1, further down, the same call is refused.
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(messenger, "c", nullptr, 0, KeepReply, &waiting));
  ASSERT_TRUE(FlutterDesktopMessengerSendWithReply(messenger, "c", nullptr, 0, nullptr, nullptr));  // a plain send
  EXPECT_FALSE(FlutterDesktopMessengerSendWithReply(messenger, nullptr, nullptr, 0, KeepReply, &refused));
  EXPECT_FALSE(FlutterDesktopMessengerSendWithReply(nullptr, "c", nullptr, 0, KeepReply, &refused));
  EXPECT_FALSE(FlutterDesktopMessengerSendWithReply(messenger, "c", nullptr, 1, KeepReply, &refused));
  const auto sent = engine.Sent();
  // Only the three accepted sends are recorded, at indexes 0 to 2, which the calls below use.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(Hex(sent[0].data), "0102");

  const Bytes answer = FromHex("0001");
  // Null data with size 1 is refused and must not use up the reply: the proper answer on the next
  // line still succeeds.
  EXPECT_FALSE(TestEngineAnswerSent(engine.get(), 0, nullptr, 1));  // refused: nothing called
  EXPECT_TRUE(TestEngineAnswerSent(engine.get(), 0, answer.data(), answer.size()));
  EXPECT_FALSE(TestEngineAnswerSent(engine.get(), 0, answer.data(), answer.size()));  // answered before
  EXPECT_FALSE(TestEngineAnswerSent(engine.get(), 2, nullptr, 0));                    // sent without a reply
  EXPECT_FALSE(TestEngineAnswerSent(engine.get(), 3, nullptr, 0));                    // no such message
  EXPECT_EQ(answered, std::vector<Bytes>{answer});

  TestEngineClearSent(engine.get());  // the record goes, the reply still waits
  EXPECT_TRUE(waiting.empty());
  ASSERT_TRUE(engine.Destroy());
  // Exactly one empty reply at shutdown, although the message's own record was cleared before.
  EXPECT_EQ(waiting, std::vector<Bytes>{Bytes()});
  // The request that had its answer is not called again by the shutdown.
  EXPECT_EQ(answered, std::vector<Bytes>{answer});
  EXPECT_TRUE(refused.empty());
}

// The engine has no view and no textures, and answers every call about them as for a texture
// that does not exist: a plug-in linked against a wrapper that imports them still loads.
TEST(EngineApi, HasNoViewAndNoTextures) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(FlutterDesktopPluginRegistrarGetView(engine.registrar()), nullptr);
  EXPECT_EQ(FlutterDesktopRegistrarGetTextureRegistrar(engine.registrar()), nullptr);
  EXPECT_EQ(FlutterDesktopTextureRegistrarRegisterExternalTexture(nullptr, nullptr), -1);
  EXPECT_FALSE(FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(nullptr, 1));
  // Counts how often the callback ran. A lambda without captures converts to the plain function
  // pointer, so the counter travels through user_data, and it must read 1 as soon as the call
  // returns.
  int gone = 0;
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(
      nullptr, 1, [](void* user_data) { ++*static_cast<int*>(user_data); }, &gone);
  EXPECT_EQ(gone, 1);
  // A null callback is allowed and simply not run.
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(nullptr, 1, nullptr, nullptr);
}

// ---- Window-proc delegates -------------------------------------------------------------------

TEST_F(WrapperTest, RunsDelegatesInAscendingIdUntilOneAnswers) {
  // Windows gives a registered message a number of its own, so ordinary window traffic cannot be
  // mistaken for the probe.
  const UINT probe = RegisterWindowMessageW(L"StandInEngineDelegateProbe");
  std::vector<int> calls;
  // Makes a delegate that notes its number and gives a fixed answer. The id and answer are
  // captured by value because the parameters are gone when the delegate runs; calls is shared by
  // reference.
  auto delegate = [&calls, probe](int id, std::optional<LRESULT> answer) {
    return [&calls, probe, id, answer](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (message != probe) return std::nullopt;
      calls.push_back(id);
      return answer;
    };
  };
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(delegate(1, std::nullopt)), 1);
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(delegate(2, LRESULT{42})), 2);
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(delegate(3, LRESULT{7})), 3);
  // Three delegates, one engine callback: the wrapper hangs a single callback in the engine and
  // distributes messages itself.
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);

  // Sent on the window's own thread, the message is processed before SendMessageW returns, so
  // calls can be read at once.
  EXPECT_EQ(SendMessageW(engine_.window(), probe, 0, 0), 42);
  // Delegate 1 passes the message on, 2 answers 42, and 3 is never asked.
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(engine_.DefaultProcessing(probe), 0u);

  registrar_->UnregisterTopLevelWindowProcDelegate(2);
  calls.clear();
  // With 2 gone the message gets as far as 3, whose answer is 7.
  EXPECT_EQ(SendMessageW(engine_.window(), probe, 0, 0), 7);
  EXPECT_EQ(calls, (std::vector<int>{1, 3}));

  registrar_->UnregisterTopLevelWindowProcDelegate(3);
  calls.clear();
  SendMessageW(engine_.window(), probe, 0, 0);
  EXPECT_EQ(calls, (std::vector<int>{1}));
  // Nobody answered this time, so the window's own processing ran, once.
  EXPECT_EQ(engine_.DefaultProcessing(probe), 1u);

  registrar_->UnregisterTopLevelWindowProcDelegate(99);  // unknown: ignored
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);
  registrar_->UnregisterTopLevelWindowProcDelegate(1);
  // Removing the last delegate also takes the wrapper's callback out of the engine; registering
  // one later puts it back.
  EXPECT_EQ(engine_.WindowProcCallbacks(), 0u);
  // Ids are not reused.
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(delegate(4, std::nullopt)), 4);
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(nullptr), -1);
}

TEST_F(WrapperTest, LetsADelegateRemoveItselfWhileItRuns) {
  const UINT probe = RegisterWindowMessageW(L"StandInEngineDelegateProbe");
  int later_calls = 0;
  // Captured by reference, because the id is known only after registration returns; the delegate
  // reads it when it runs.
  int self_id = 0;
  self_id = registrar_->RegisterTopLevelWindowProcDelegate(
      [this, &self_id, probe](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        // Removes the delegate that is running. It must not use its captures after this line, as
        // the function holding them may be gone.
        if (message == probe) registrar_->UnregisterTopLevelWindowProcDelegate(self_id);
        return std::nullopt;
      });
  registrar_->RegisterTopLevelWindowProcDelegate(
      [&later_calls, probe](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == probe) ++later_calls;
        return std::nullopt;
      });
  SendMessageW(engine_.window(), probe, 0, 0);
  SendMessageW(engine_.window(), probe, 0, 0);
  // The second delegate sees both messages, so removing the first during the loop did not skip it.
  EXPECT_EQ(later_calls, 2);
  EXPECT_EQ(engine_.DefaultProcessing(probe), 2u);
}

TEST(EngineWindow, IsARealTopLevelWindowRunningEngineCallbacksInOrder) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  const HWND window = engine.window();
  ASSERT_TRUE(IsWindow(window));
  // The parent of a top-level window is the desktop, so this rules out a child window.
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  // The window belongs to this thread, which is why SendMessageW below runs its procedure
  // directly.
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());

  const UINT probe = RegisterWindowMessageW(L"StandInEngineCallbackProbe");
  // The callbacks are plain function pointers and cannot capture, so the probe's number and the
  // counters reach them through the data pointer.
  struct Counts {
    UINT probe;
    int first = 0;
    int second = 0;
  } counts{probe};
  const FlutterDesktopWindowProcCallback first = [](HWND, UINT message, WPARAM, LPARAM, void* data, LRESULT* result) {
    auto* c = static_cast<Counts*>(data);
    if (message != c->probe) return false;
    ++c->first;
    *result = 5;
    // The first probe message makes the count 1 and is passed on; the second makes it 2 and is
    // handled. The result was set to 5 both times, but counts only when true is returned.
    return c->first % 2 == 0;  // handles every second message
  };
  const FlutterDesktopWindowProcCallback second = [](HWND, UINT message, WPARAM, LPARAM, void* data, LRESULT*) {
    auto* c = static_cast<Counts*>(data);
    if (message == c->probe) ++c->second;
    return false;
  };
  FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(engine.registrar(), first, &counts);
  FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(engine.registrar(), second, &counts);
  // Still 0 although the callback wrote 5, because it declined the message.
  EXPECT_EQ(SendMessageW(window, probe, 0, 0), 0);  // passed on to the default processing
  EXPECT_EQ(SendMessageW(window, probe, 0, 0), 5);  // handled by the first
  EXPECT_EQ(counts.first, 2);
  // The second callback saw only the message that the first one passed on.
  EXPECT_EQ(counts.second, 1);
  EXPECT_EQ(engine.DefaultProcessing(probe), 1u);
  FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(engine.registrar(), first);
  FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(engine.registrar(), second);
  EXPECT_EQ(engine.WindowProcCallbacks(), 0u);
  ASSERT_TRUE(engine.Destroy());
  // Destroying the engine also destroys its window.
  EXPECT_FALSE(IsWindow(window));
}

}  // namespace
