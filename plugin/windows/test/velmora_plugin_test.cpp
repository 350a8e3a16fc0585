// The plug-in class on the stand-in engine, in process: registration, the channel slot,
// delegate ids, destruction, method calls and the window-proc delegate.
#include "velmora_plugin.h"

#include <flutter/encodable_value.h>
#include <flutter/plugin_registrar_windows.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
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
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// "taskbarCreated" with null arguments, byte for byte.
const Bytes& TaskbarCall() {
  // In the standard codec 07 marks a string, 0e is its length of 14 bytes, and the closing 00 is
  // the null argument. Spelling the bytes out keeps the expected value independent of EncodeCall.
  static const Bytes bytes = FromHex("070e 7461736b62617243726561746564 00");
  return bytes;
}

// Windows returns the same number for the same text throughout a session, so this equals the value
// that the plug-in's constructor stored.
UINT TaskbarMessage() { return RegisterWindowMessageW(L"TaskbarCreated"); }

// The manager keeps one wrapper per engine handle, so repeated calls for one engine return the
// same pointer. The plug-in's destructor relies on that identity when it compares its registrar
// with the slot's.
flutter::PluginRegistrarWindows* RegistrarOf(const Engine& engine) {
  return flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(
      engine.registrar());
}

// Sends the taskbar's message to the engine's window as Windows would, through its procedure.
void TaskbarRecreated(const Engine& engine) { SendMessageW(engine.window(), TaskbarMessage(), 0, 0); }

// Counts the "taskbarCreated" calls an engine received; fails on anything else it received.
size_t TaskbarCalls(const Engine& engine) {
  size_t count = 0;
  for (const auto& sent : engine.Sent()) {
    // These checks are not fatal: a wrong message is reported and still counted, so the caller's
    // comparison of totals also sees it.
    EXPECT_EQ(sent.channel, "velmora");
    EXPECT_EQ(Hex(sent.data), Hex(TaskbarCall()));
    ++count;
  }
  return count;
}

// An empty optional means that no reply came. A reply that came but holds no bytes is the "not
// implemented" answer, so callers check has_value() before they look at the contents.
std::optional<Bytes> CallVelmora(const Engine& engine, const std::string& method,
                                 EncodableValue arguments = EncodableValue()) {
  return engine.Call("velmora", EncodeCall(method, std::move(arguments)));
}

// A successful "getPlatformVersion" answer: one of the four texts.
void ExpectVersionAnswer(const std::optional<Bytes>& reply) {
  // A fatal failure leaves only this helper, not the calling test; here it keeps the code below
  // from dereferencing an empty optional.
  ASSERT_TRUE(reply.has_value());
  bool known = false;
  // The answer depends on the machine, so any of the four passes. "Windows " with its trailing
  // space is what HandleMethodCall sends when none of its three version checks succeeds.
  for (const char* text : {"Windows 10+", "Windows 8", "Windows 7", "Windows "}) {
    known = known || *reply == EncodeSuccess(EncodableValue(text));
  }
  EXPECT_TRUE(known) << Hex(*reply);
}

// The plug-in class with a probe that runs right after its own destructor has finished: base
// classes go in the reverse order of their declaration. So the probe sees the moment the
// plug-in is gone, whatever order its registrar destroys its plug-ins in.
class ProbedAfterDestruction {
 public:
  explicit ProbedAfterDestruction(std::function<void()> probe) : probe_(std::move(probe)) {}
  // Members are destroyed after the destructor's body, so probe_ can still be called here.
  ~ProbedAfterDestruction() { probe_(); }
  // A copy would run the probe a second time, at the wrong moment.
  ProbedAfterDestruction(const ProbedAfterDestruction&) = delete;
  ProbedAfterDestruction& operator=(const ProbedAfterDestruction&) = delete;

 private:
  std::function<void()> probe_;
};

// ProbedAfterDestruction has to stay first in the base list. Listed after VelmoraPlugin, it would
// be destroyed first, and the probe would run while the delegate was still registered.
class ProbedVelmoraPlugin : private ProbedAfterDestruction, public velmora::VelmoraPlugin {
 public:
  ProbedVelmoraPlugin(flutter::PluginRegistrarWindows* registrar, std::function<void()> probe)
      : ProbedAfterDestruction(std::move(probe)), velmora::VelmoraPlugin(registrar) {}
};

// GoogleTest builds a new fixture for each test, so each starts with its own engine and registrar,
// and delegate ids start again at 1. The plug-in's channel slot is process-wide and is not part of
// that fresh state.
class VelmoraPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, so the bodies can use registrar_ without
    // checking it.
    ASSERT_TRUE(engine_.ok()) << "engine window: error " << GetLastError();
    registrar_ = RegistrarOf(engine_);
    ASSERT_NE(registrar_, nullptr);
  }

  Engine engine_;
  // Borrowed, not owned: it is usable only while engine_ is alive.
  flutter::PluginRegistrarWindows* registrar_ = nullptr;
};

// ---- Registration ----------------------------------------------------------------------------

TEST_F(VelmoraPluginTest, RegistrationInstallsTheChannelAndTheFirstDelegate) {
  // Without this precondition, the check after registration could pass on a channel that was there
  // before.
  ASSERT_FALSE(engine_.HasChannel("velmora"));
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  EXPECT_TRUE(engine_.HasChannel("velmora"));
  // The registrar installs one callback in the engine and passes messages from it to all its
  // delegates, so this stays 1 however many delegates are added.
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);

  // The plug-in's delegate took id 1: the next one is 2, and runs after it.
  size_t sent_when_probed = 0;
  const int probe_id = registrar_->RegisterTopLevelWindowProcDelegate(
      [this, &sent_when_probed](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == TaskbarMessage()) sent_when_probed = engine_.Sent().size();
        // An empty result lets the message go on; a value would end its processing here.
        return std::nullopt;
      });
  EXPECT_EQ(probe_id, 2);
  TaskbarRecreated(engine_);
  // The probe reads the count while the message is being dispatched. It finds 1 because delegate 1
  // has already sent; had the probe run first, it would have found 0.
  EXPECT_EQ(sent_when_probed, 1u);
  EXPECT_EQ(TaskbarCalls(engine_), 1u);

  ExpectVersionAnswer(CallVelmora(engine_, "getPlatformVersion"));
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);
}

TEST_F(VelmoraPluginTest, ASecondRegistrationOnTheSameHandleAddsAnInstanceWithTheNextId) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  // This replaces the channel in the slot and the handler on the messenger, but the first instance
  // stays with the registrar and keeps its delegate.
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(engine_));  // same registrar
  // The two instances hold ids 1 and 2.
  EXPECT_EQ(registrar_->RegisterTopLevelWindowProcDelegate(
                [](HWND, UINT, WPARAM, LPARAM) { return std::optional<LRESULT>(); }),
            3);
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);

  TaskbarRecreated(engine_);
  EXPECT_EQ(TaskbarCalls(engine_), 2u);  // one per instance
  TaskbarRecreated(engine_);
  EXPECT_EQ(TaskbarCalls(engine_), 4u);  // no de-duplication

  // Deliver and Response are used separately here so that a second answer to the same call would
  // show up as a protocol error.
  const uint64_t id = engine_.Deliver("velmora", EncodeCall("getPlatformVersion"));
  ExpectVersionAnswer(engine_.Response(id));
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);  // answered once, by the one installed handler
}

TEST_F(VelmoraPluginTest, ASecondEngineTakesTheSlotForEveryInstance) {
  Engine second;
  ASSERT_TRUE(second.ok());
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  // The slot now holds the second engine's channel, and the first engine's channel object is
  // destroyed.
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(second));

  TaskbarRecreated(engine_);
  EXPECT_EQ(TaskbarCalls(engine_), 0u);
  EXPECT_EQ(TaskbarCalls(second), 1u);  // the first engine's instance sends on the newest channel
  TaskbarRecreated(second);
  // A running total: one call from the first engine's instance and one from the second's own.
  EXPECT_EQ(TaskbarCalls(second), 2u);

  // Each engine's handler still answers its own calls.
  ExpectVersionAnswer(CallVelmora(engine_, "getPlatformVersion"));
  ExpectVersionAnswer(CallVelmora(second, "getPlatformVersion"));
}

// ---- Destruction -----------------------------------------------------------------------------

TEST(VelmoraPluginDestruction, TheRegistrarOwnsThePluginAndItsLastDelegateWithdrawsTheCallback) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  auto* registrar = RegistrarOf(engine);
  const TestEngineRef engine_ref = engine.get();
  // Stays empty if the probe never runs, which a plain 0 could not tell apart from the expected
  // count.
  std::optional<size_t> callbacks_once_gone;
  // Built directly instead of through RegisterWithRegistrar, so the plug-in brings only its
  // delegate and the channel slot is not touched.
  registrar->AddPlugin(std::make_unique<ProbedVelmoraPlugin>(
      registrar, [&] { callbacks_once_gone = TestEngineWindowProcCallbackCount(engine_ref); }));
  ASSERT_EQ(engine.WindowProcCallbacks(), 1u);

  // Destroying the engine explicitly makes the probe run here, while the locals it refers to still
  // exist.
  ASSERT_TRUE(engine.Destroy());
  ASSERT_TRUE(callbacks_once_gone.has_value());  // the registrar destroyed it
  EXPECT_EQ(*callbacks_once_gone, 0u);           // its delegate was the last: the callback went with it
}

TEST(VelmoraPluginDestruction, RemovesOnlyItsOwnDelegateWhenOthersRemain) {
  Engine first;
  Engine second;
  ASSERT_TRUE(first.ok() && second.ok());
  auto* registrar = RegistrarOf(first);
  int witness_saw = 0;
  // Registered before the plug-in, this delegate keeps the engine callback installed once the
  // plug-in's own is gone, and it proves that the probe's message was dispatched.
  const int witness_id = registrar->RegisterTopLevelWindowProcDelegate(
      [&witness_saw](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == TaskbarMessage()) ++witness_saw;
        return std::nullopt;
      });
  struct Observed {
    size_t callbacks = 0;
    size_t second_sent = 0;
  } observed;
  const TestEngineRef first_ref = first.get();
  const HWND first_window = first.window();
  registrar->AddPlugin(std::make_unique<ProbedVelmoraPlugin>(registrar, [&] {
    observed.callbacks = TestEngineWindowProcCallbackCount(first_ref);
    SendMessageW(first_window, TaskbarMessage(), 0, 0);
    observed.second_sent = second.Sent().size();
    // This must come last: withdrawing the witness earlier would drop the callback count to 0 and
    // leave the message with no delegate to reach.
    registrar->UnregisterTopLevelWindowProcDelegate(witness_id);
  }));
  // The slot is on the second engine, so a leftover delegate would show there.
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(second));

  ASSERT_TRUE(first.Destroy());
  EXPECT_EQ(observed.callbacks, 1u);    // the witness's delegate keeps the engine callback
  EXPECT_EQ(witness_saw, 1);            // the message did reach the delegates
  EXPECT_EQ(observed.second_sent, 0u);  // but no plug-in delegate any more
  TaskbarRecreated(second);
  // The first plug-in's destructor found another registrar recorded for the slot and left the
  // channel in place.
  EXPECT_EQ(TaskbarCalls(second), 1u);  // the second engine's own instance is untouched
}

TEST(VelmoraPluginDestruction, NoInstanceSendsOnTheChannelOfADestroyedRegistrar) {
  Engine first;
  auto second = std::make_unique<Engine>();
  ASSERT_TRUE(first.ok() && second->ok());
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(first));
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(*second));  // slot: second's channel

  // The counter is shared by the whole process, so it is compared with its earlier value and not
  // with 0.
  const size_t refused_before = TestEngineRefusedSendCount();
  // The second engine's instance finds its own registrar recorded for the slot and empties it, so
  // the first engine's instance then skips the send.
  ASSERT_TRUE(second->Destroy());
  TaskbarRecreated(first);
  TaskbarRecreated(first);
  EXPECT_EQ(TaskbarCalls(first), 0u);
  EXPECT_EQ(TestEngineRefusedSendCount(), refused_before);  // nothing even tried
  // The first engine's own handler still answers.
  ExpectVersionAnswer(CallVelmora(first, "getPlatformVersion"));

  // A new registration fills the slot again; both instances then send on it.
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(first));
  TaskbarRecreated(first);
  // One message gives two calls, because the first engine now has two instances.
  EXPECT_EQ(TaskbarCalls(first), 2u);
}

TEST(VelmoraPluginDestruction, LeavesTheSlotAloneWhenItsChannelBelongsToAnotherRegistrar) {
  auto first = std::make_unique<Engine>();
  Engine second;
  ASSERT_TRUE(first->ok() && second.ok());
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(*first));
  velmora::VelmoraPlugin::RegisterWithRegistrar(RegistrarOf(second));
  ASSERT_TRUE(first->Destroy());
  TaskbarRecreated(second);
  EXPECT_EQ(TaskbarCalls(second), 1u);
}

// ---- Method calls ----------------------------------------------------------------------------

TEST_F(VelmoraPluginTest, AnswersEveryOtherMethodNameNotImplemented) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  // Only an exact match counts, including case and spaces. The last entry is the 18 letters plus a
  // NUL, 19 bytes in all; a comparison that stopped at the NUL would wrongly accept it.
  const std::vector<std::string> names = {"GetPlatformVersion",
                                          "getplatformversion",
                                          "GETPLATFORMVERSION",
                                          "getPlatformVersion ",
                                          " getPlatformVersion",
                                          "getPlatformVersio",
                                          "getPlatform",
                                          "g",
                                          "",
                                          "getPlatformVersionX",
                                          "taskbarCreated",
                                          std::string("getPlatformVersion\0", 19)};
  for (const std::string& name : names) {
    SCOPED_TRACE("method \"" + name + "\"");
    const auto reply = CallVelmora(engine_, name);
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->empty()) << Hex(*reply);
  }
  EXPECT_EQ(engine_.Sent().size(), 0u);  // answering "taskbarCreated" sends nothing
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);
}

TEST_F(VelmoraPluginTest, IgnoresTheArgumentsOfGetPlatformVersion) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  const auto plain = CallVelmora(engine_, "getPlatformVersion");
  // Checked first, because two missing replies would compare equal in the loop below.
  ExpectVersionAnswer(plain);
  const EncodableValue arguments[] = {
      EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue(int32_t{1})}}),
      EncodableValue(EncodableList{EncodableValue(true), EncodableValue()}),
      EncodableValue(int32_t{42}),
      EncodableValue(int64_t{-1}),
      EncodableValue(2.5),
      EncodableValue("text"),
      EncodableValue(std::vector<uint8_t>{1, 2}),
      EncodableValue(std::vector<float>{1.0f}),
  };
  for (const EncodableValue& argument : arguments) {
    // The index of the variant's active alternative tells the cases apart in a failure message.
    SCOPED_TRACE(argument.index());
    EXPECT_EQ(CallVelmora(engine_, "getPlatformVersion", argument), plain);
  }
}

TEST_F(VelmoraPluginTest, GivesTwoCallsTwoIndependentAnswers) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  const uint64_t first = engine_.Deliver("velmora", EncodeCall("getPlatformVersion"));
  const uint64_t second = engine_.Deliver("velmora", EncodeCall("getPlatformVersion"));
  ASSERT_NE(first, second);
  ExpectVersionAnswer(engine_.Response(first));
  ExpectVersionAnswer(engine_.Response(second));
  EXPECT_EQ(engine_.Response(first), engine_.Response(second));
  EXPECT_EQ(engine_.ProtocolErrors(), 0u);
}

TEST(IsVersionAtLeast, IsMonotonicAndBounded) {
  EXPECT_TRUE(velmora::IsVersionAtLeast(0, 0, 0));
  EXPECT_TRUE(velmora::IsVersionAtLeast(5, 1, 0));
  EXPECT_FALSE(velmora::IsVersionAtLeast(0xFFFF, 0, 0));
  // With an equal major version the minor one decides, so this is false wherever Windows reports a
  // major version of 10 or less.
  EXPECT_FALSE(velmora::IsVersionAtLeast(10, 0xFFFF, 0));
  // A greater major version satisfies the test whatever the minor version.
  const bool at_least_10 = velmora::IsVersionAtLeast(10, 0, 0);
  // Version 10.0 passes this test although its minor 0 is below 2.
  const bool at_least_8 = velmora::IsVersionAtLeast(6, 2, 0);
  const bool at_least_7 = velmora::IsVersionAtLeast(6, 1, 0);
  const bool at_least_vista = velmora::IsVersionAtLeast(6, 0, 0);
  // Each line reads "the first implies the second". On 6.2, for instance, the values are false,
  // true, true, true, and all three lines hold.
  EXPECT_TRUE(!at_least_10 || at_least_8);
  EXPECT_TRUE(!at_least_8 || at_least_7);
  EXPECT_TRUE(!at_least_7 || at_least_vista);
}

// ---- The window-proc delegate ----------------------------------------------------------------

TEST_F(VelmoraPluginTest, NeverHandlesAMessageAndSendsOnlyForTheTaskbarMessage) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  // The registration above fills the slot, without which nothing would be sent. This extra
  // instance is there to be called directly.
  velmora::VelmoraPlugin plugin(registrar_);
  const UINT taskbar = TaskbarMessage();
  const struct {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  } others[] = {
      {WM_NULL, 0, 0},     {WM_PAINT, 0, 0},    {WM_SETTINGCHANGE, 0, 0}, {WM_USER, 1, 2},    {WM_APP, 0, -1},
      {taskbar - 1, 0, 0}, {taskbar + 1, 7, 9}, {0xFFFF, ~WPARAM{0}, 0},  {WM_DESTROY, 0, 0},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.message);
    EXPECT_EQ(plugin.HandleWindowProc(engine_.window(), other.message, other.wparam, other.lparam), std::nullopt);
  }
  EXPECT_EQ(engine_.Sent().size(), 0u);

  for (const LPARAM lparam : {LPARAM{0}, LPARAM{123}}) {
    // The null window and the varying parameters show that only the message number matters.
    EXPECT_EQ(plugin.HandleWindowProc(nullptr, taskbar, 5, lparam), std::nullopt);
  }
  // Both come from the direct calls; nothing passed through the window, so the registered instance
  // stayed silent.
  EXPECT_EQ(TaskbarCalls(engine_), 2u);
}

TEST_F(VelmoraPluginTest, LeavesTheTaskbarMessageToLaterDelegatesAndTheWindow) {
  velmora::VelmoraPlugin::RegisterWithRegistrar(registrar_);
  int later = 0;
  registrar_->RegisterTopLevelWindowProcDelegate(
      [&later](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (message == TaskbarMessage()) ++later;
        return std::nullopt;
      });
  TaskbarRecreated(engine_);
  TaskbarRecreated(engine_);
  EXPECT_EQ(later, 2);
  // Had a delegate returned a value, the message would not have got as far as the default
  // processing.
  EXPECT_EQ(engine_.DefaultProcessing(TaskbarMessage()), 2u);
  EXPECT_EQ(TaskbarCalls(engine_), 2u);
}

}  // namespace
