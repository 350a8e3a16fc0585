// A small engine behind the embedding's C API, for tests: one messenger and one plug-in
// registrar per engine, channel callbacks with response handles, a record of everything the
// host side sends and answers, and a real top-level window whose procedure runs the
// registered window-proc callbacks.
//
// Every handle that comes in is checked against the set of live objects, so a stale or
// foreign handle is refused instead of followed. One process-wide recursive lock guards all
// state; it is also the messenger's lock, so availability cannot change between a caller's
// check and its answer.
#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"
#include "flutter_windows.h"
#include "test_engine.h"

struct _FlutterDesktopMessageResponseHandle {
  uint64_t message_id;
};

struct FlutterDesktopMessenger {
  // Null once the engine has begun to shut down: the messenger is then unavailable.
  TestEngine* engine = nullptr;
  int references = 1;
};

struct FlutterDesktopPluginRegistrar {
  TestEngine* engine = nullptr;
  std::vector<FlutterDesktopOnPluginRegistrarDestroyed> destruction_handlers;
};

struct TestEngine {
  struct ChannelCallback {
    FlutterDesktopMessageCallback callback;
    void* user_data;
  };
  struct WindowProcCallback {
    FlutterDesktopWindowProcCallback callback;
    void* user_data;
  };
  struct Sent {
    std::string channel;
    std::vector<uint8_t> data;
    // Key of its reply in pending_replies; 0 when sent without one.
    uint64_t reply_id = 0;
  };
  struct PendingReply {
    FlutterDesktopBinaryReply reply;
    void* user_data;
  };
  struct Delivered {
    std::unique_ptr<_FlutterDesktopMessageResponseHandle> handle;
    bool answered = false;
    std::vector<uint8_t> answer;
  };

  HWND window = nullptr;
  FlutterDesktopMessenger* messenger = nullptr;
  std::unique_ptr<FlutterDesktopPluginRegistrar> registrar;
  std::map<std::string, ChannelCallback> channels;
  std::vector<WindowProcCallback> window_procs;
  std::deque<Sent> sent;
  // Replies not called yet; each is called once, by TestEngineAnswerSent or at shutdown.
  std::map<uint64_t, PendingReply> pending_replies;
  uint64_t next_reply_id = 1;
  std::map<uint64_t, Delivered> delivered;
  std::map<const _FlutterDesktopMessageResponseHandle*, uint64_t> handles;
  uint64_t next_message_id = 1;
  std::map<UINT, size_t> default_processing;
  size_t protocol_errors = 0;
  // Depth of calls out of the engine (window procedure, channel callbacks, destruction
  // handlers); the engine refuses to be destroyed from inside them.
  int callout_depth = 0;
  bool shutting_down = false;
};

namespace {

std::recursive_mutex& Lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The live objects; everything that comes in is checked against these.
// They own the objects: erasing an entry destroys it.
std::map<TestEngine*, std::unique_ptr<TestEngine>>& Engines() {
  static std::map<TestEngine*, std::unique_ptr<TestEngine>> engines;
  return engines;
}
std::map<FlutterDesktopMessenger*, std::unique_ptr<FlutterDesktopMessenger>>& Messengers() {
  static std::map<FlutterDesktopMessenger*, std::unique_ptr<FlutterDesktopMessenger>> messengers;
  return messengers;
}
std::atomic<size_t> g_refused_sends{0};

// Depth of FlutterDesktopMessengerLock on this thread, so that an unmatched unlock is a
// no-op instead of releasing a lock the thread does not hold.
thread_local int t_messenger_lock_depth = 0;

TestEngine* LiveEngine(TestEngineRef engine) { return Engines().count(engine) != 0 ? engine : nullptr; }

TestEngine* EngineOfRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  if (registrar == nullptr) return nullptr;
  for (const auto& entry : Engines()) {
    if (entry.second->registrar.get() == registrar) return entry.first;
  }
  return nullptr;
}

FlutterDesktopMessenger* LiveMessenger(FlutterDesktopMessengerRef messenger) {
  return Messengers().count(messenger) != 0 ? messenger : nullptr;
}

void ReleaseMessenger(FlutterDesktopMessenger* messenger) {
  if (--messenger->references == 0) Messengers().erase(messenger);
}

class CalloutScope {
 public:
  explicit CalloutScope(TestEngine* engine) : engine_(engine) { ++engine_->callout_depth; }
  ~CalloutScope() { --engine_->callout_depth; }
  CalloutScope(const CalloutScope&) = delete;
  CalloutScope& operator=(const CalloutScope&) = delete;

 private:
  TestEngine* engine_;
};

LRESULT CALLBACK EngineWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  std::lock_guard<std::recursive_mutex> guard(Lock());
  auto* engine = LiveEngine(reinterpret_cast<TestEngine*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
  if (engine == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);

  // Callbacks may add or remove callbacks while they run: walk a snapshot and skip the
  // ones removed in the meantime.
  const std::vector<TestEngine::WindowProcCallback> snapshot = engine->window_procs;
  for (const auto& entry : snapshot) {
    const auto still_there = std::any_of(
        engine->window_procs.begin(), engine->window_procs.end(),
        [&entry](const TestEngine::WindowProcCallback& current) { return current.callback == entry.callback; });
    if (!still_there) continue;
    LRESULT result = 0;
    bool handled = false;
    {
      CalloutScope scope(engine);
      handled = entry.callback(hwnd, message, wparam, lparam, entry.user_data, &result);
    }
    if (handled) return result;
  }
  ++engine->default_processing[message];
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

constexpr wchar_t kWindowClass[] = L"StandInEngineTopLevelWindow";

HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&EngineWindowProc), &module);
  return module;
}

bool EnsureWindowClass() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = EngineWindowProc;
  window_class.hInstance = ThisModule();
  window_class.lpszClassName = kWindowClass;
  window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  if (RegisterClassExW(&window_class) != 0) return true;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Records a message the host side sends, and its reply (if any) until it is called.
bool RecordSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message, size_t message_size,
                FlutterDesktopBinaryReply reply, void* user_data) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    FlutterDesktopMessenger* live = LiveMessenger(messenger);
    if (live == nullptr || channel == nullptr || (message == nullptr && message_size != 0)) {
      return false;
    }
    if (live->engine == nullptr) {
      ++g_refused_sends;
      return false;
    }
    TestEngine* engine = live->engine;
    TestEngine::Sent record;
    record.channel = channel;
    if (message_size != 0) record.data.assign(message, message + message_size);
    record.reply_id = reply != nullptr ? engine->next_reply_id : 0;
    const uint64_t reply_id = record.reply_id;
    engine->sent.push_back(std::move(record));
    if (reply != nullptr) {
      try {
        engine->pending_replies.emplace(reply_id, TestEngine::PendingReply{reply, user_data});
      } catch (...) {
        engine->sent.pop_back();  // refused as a whole: the caller keeps its reply's data
        throw;
      }
      ++engine->next_reply_id;
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Calls a pending reply once and forgets it.
void CallReply(TestEngine* engine, uint64_t reply_id, const uint8_t* data, size_t size) {
  const auto found = engine->pending_replies.find(reply_id);
  if (found == engine->pending_replies.end()) return;
  const TestEngine::PendingReply pending = found->second;
  engine->pending_replies.erase(found);
  CalloutScope scope(engine);
  pending.reply(data, size, pending.user_data);
}

}  // namespace

// ---- Messenger ---------------------------------------------------------------------------

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message,
                                 size_t message_size) {
  return RecordSend(messenger, channel, message, message_size, nullptr, nullptr);
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, size_t message_size, FlutterDesktopBinaryReply reply,
                                          void* user_data) {
  return RecordSend(messenger, channel, message, message_size, reply, user_data);
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle, const uint8_t* data,
                                         size_t data_length) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    FlutterDesktopMessenger* live = LiveMessenger(messenger);
    if (live == nullptr || live->engine == nullptr) return;
    TestEngine* engine = live->engine;
    // The handle is looked up by its address and never followed: a stale one is refused.
    const auto found = engine->handles.find(handle);
    if (found == engine->handles.end() || (data == nullptr && data_length != 0)) {
      ++engine->protocol_errors;
      return;
    }
    TestEngine::Delivered& delivered = engine->delivered[found->second];
    if (delivered.answered) {
      ++engine->protocol_errors;
      return;
    }
    delivered.answered = true;
    if (data_length != 0) delivered.answer.assign(data, data + data_length);
  } catch (...) {
  }
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    FlutterDesktopMessenger* live = LiveMessenger(messenger);
    // Once unavailable the callbacks are gone for good: nothing can be installed again.
    if (live == nullptr || live->engine == nullptr || channel == nullptr) return;
    if (callback == nullptr) {
      live->engine->channels.erase(channel);
    } else {
      live->engine->channels[channel] = TestEngine::ChannelCallback{callback, user_data};
    }
  } catch (...) {
  }
}

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  FlutterDesktopMessenger* live = LiveMessenger(messenger);
  if (live != nullptr) ++live->references;
  return live;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  FlutterDesktopMessenger* live = LiveMessenger(messenger);
  if (live != nullptr) ReleaseMessenger(live);
}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  FlutterDesktopMessenger* live = LiveMessenger(messenger);
  return live != nullptr && live->engine != nullptr;
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
  Lock().lock();
  ++t_messenger_lock_depth;
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef /*messenger*/) {
  if (t_messenger_lock_depth == 0) return;
  --t_messenger_lock_depth;
  Lock().unlock();
}

// ---- Registrar -----------------------------------------------------------------------------

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(FlutterDesktopPluginRegistrarRef registrar) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = EngineOfRegistrar(registrar);
  return engine != nullptr ? engine->messenger : nullptr;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                        FlutterDesktopOnPluginRegistrarDestroyed callback) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    TestEngine* engine = EngineOfRegistrar(registrar);
    if (engine == nullptr || callback == nullptr || engine->shutting_down) return;
    // Every module that carries its own client wrapper arms its own handler for the same
    // registrar; each of them must hear of the destruction, so handlers accumulate
    // (once per function) instead of replacing one another.
    auto& handlers = registrar->destruction_handlers;
    if (std::find(handlers.begin(), handlers.end(), callback) == handlers.end()) {
      handlers.push_back(callback);
    }
  } catch (...) {
  }
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                     FlutterDesktopWindowProcCallback delegate,
                                                                     void* user_data) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    TestEngine* engine = EngineOfRegistrar(registrar);
    if (engine == nullptr || delegate == nullptr) return;
    auto& procs = engine->window_procs;
    const auto existing =
        std::find_if(procs.begin(), procs.end(),
                     [delegate](const TestEngine::WindowProcCallback& entry) { return entry.callback == delegate; });
    // One entry per callback: registering it again only updates its data, keeping its place.
    if (existing != procs.end()) {
      existing->user_data = user_data;
    } else {
      procs.push_back(TestEngine::WindowProcCallback{delegate, user_data});
    }
  } catch (...) {
  }
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                       FlutterDesktopWindowProcCallback delegate) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = EngineOfRegistrar(registrar);
  if (engine == nullptr) return;
  auto& procs = engine->window_procs;
  procs.erase(
      std::remove_if(procs.begin(), procs.end(),
                     [delegate](const TestEngine::WindowProcCallback& entry) { return entry.callback == delegate; }),
      procs.end());
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef /*registrar*/) {
  return nullptr;
}

// ---- Textures: none ------------------------------------------------------------------------

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(
    FlutterDesktopPluginRegistrarRef /*registrar*/) {
  return nullptr;
}

int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(FlutterDesktopTextureRegistrarRef /*texture_registrar*/,
                                                              const FlutterDesktopTextureInfo* /*info*/) {
  return -1;
}

void FlutterDesktopTextureRegistrarUnregisterExternalTexture(FlutterDesktopTextureRegistrarRef /*texture_registrar*/,
                                                             int64_t /*texture_id*/, void (*callback)(void* user_data),
                                                             void* user_data) {
  // There is no texture to wait for: it is gone already.
  if (callback != nullptr) callback(user_data);
}

bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef /*texture_registrar*/, int64_t /*texture_id*/) {
  return false;
}

// ---- Test control --------------------------------------------------------------------------

TestEngineRef TestEngineCreate(void) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    if (!EnsureWindowClass()) return nullptr;
    auto engine = std::make_unique<TestEngine>();
    engine->registrar = std::make_unique<FlutterDesktopPluginRegistrar>();
    engine->registrar->engine = engine.get();
    auto messenger = std::make_unique<FlutterDesktopMessenger>();
    messenger->engine = engine.get();

    HWND window = CreateWindowExW(0, kWindowClass, L"stand-in engine", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 640, 480, nullptr, nullptr, ThisModule(), engine.get());
    if (window == nullptr) return nullptr;
    engine->window = window;
    engine->messenger = messenger.get();
    TestEngine* raw = engine.get();
    Messengers().emplace(messenger.get(), std::move(messenger));
    Engines().emplace(raw, std::move(engine));
    return raw;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

bool TestEngineDestroy(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine == nullptr || engine->callout_depth != 0 || engine->shutting_down) return false;
  engine->shutting_down = true;

  // 1. The messenger becomes unavailable: sends are refused, answers are dropped.
  engine->messenger->engine = nullptr;
  // 2. The channel callbacks are dropped: no message can reach a handler from now on.
  engine->channels.clear();
  // 3. Replies still awaited are called, empty: the application side will not answer now,
  //    and their owners hear it while the registrar and its plug-ins still exist.
  while (!engine->pending_replies.empty()) {
    CallReply(engine, engine->pending_replies.begin()->first, nullptr, 0);
  }
  // 4. The registrar's destruction handlers run; the registrar and its window-proc
  //    callbacks still exist, so the handlers can withdraw what they registered.
  const std::vector<FlutterDesktopOnPluginRegistrarDestroyed> handlers = engine->registrar->destruction_handlers;
  for (FlutterDesktopOnPluginRegistrarDestroyed handler : handlers) {
    CalloutScope scope(engine);
    handler(engine->registrar.get());
  }
  // 5. Window-proc callbacks left behind are dropped before the window goes, so the
  //    messages of its destruction reach no one.
  engine->window_procs.clear();
  SetWindowLongPtrW(engine->window, GWLP_USERDATA, 0);
  DestroyWindow(engine->window);
  // 6. The engine, its registrar and its reference to the messenger are released.
  ReleaseMessenger(engine->messenger);
  Engines().erase(engine);
  return true;
}

FlutterDesktopPluginRegistrarRef TestEngineGetRegistrar(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  return engine != nullptr ? engine->registrar.get() : nullptr;
}

HWND TestEngineGetWindow(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  return engine != nullptr ? engine->window : nullptr;
}

uint64_t TestEngineDeliverMessage(TestEngineRef engine_ref, const char* channel, const uint8_t* data, size_t size) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    TestEngine* engine = LiveEngine(engine_ref);
    if (engine == nullptr || engine->shutting_down || channel == nullptr || (data == nullptr && size != 0)) {
      return 0;
    }
    const uint64_t id = engine->next_message_id++;
    TestEngine::Delivered& delivered = engine->delivered[id];
    delivered.handle = std::make_unique<_FlutterDesktopMessageResponseHandle>();
    delivered.handle->message_id = id;
    engine->handles[delivered.handle.get()] = id;

    const auto found = engine->channels.find(channel);
    if (found == engine->channels.end()) {
      delivered.answered = true;  // no handler: empty reply
      return id;
    }
    // The callback gets the engine's own copy, valid for the duration of the call.
    const std::string channel_name = channel;
    const std::vector<uint8_t> copy(data, data + size);
    FlutterDesktopMessage message{};
    message.struct_size = sizeof(message);
    message.channel = channel_name.c_str();
    message.message = copy.data();
    message.message_size = copy.size();
    message.response_handle = delivered.handle.get();
    const TestEngine::ChannelCallback callback = found->second;
    {
      CalloutScope scope(engine);
      callback.callback(engine->messenger, &message, callback.user_data);
    }
    return id;
  } catch (...) {
    return 0;
  }
}

int TestEngineGetResponse(TestEngineRef engine_ref, uint64_t message_id, const uint8_t** data, size_t* size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine == nullptr) return -1;
  const auto found = engine->delivered.find(message_id);
  if (found == engine->delivered.end()) return -1;
  if (!found->second.answered) return 0;
  if (data != nullptr) *data = found->second.answer.data();
  if (size != nullptr) *size = found->second.answer.size();
  return 1;
}

size_t TestEngineSentCount(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  return engine != nullptr ? engine->sent.size() : 0;
}

bool TestEngineGetSent(TestEngineRef engine_ref, size_t index, const char** channel, const uint8_t** data,
                       size_t* size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine == nullptr || index >= engine->sent.size()) return false;
  const TestEngine::Sent& record = engine->sent[index];
  if (channel != nullptr) *channel = record.channel.c_str();
  if (data != nullptr) *data = record.data.data();
  if (size != nullptr) *size = record.data.size();
  return true;
}

bool TestEngineAnswerSent(TestEngineRef engine_ref, size_t index, const uint8_t* data, size_t size) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine == nullptr || engine->shutting_down || index >= engine->sent.size() || (data == nullptr && size != 0)) {
    return false;
  }
  const uint64_t reply_id = engine->sent[index].reply_id;
  if (engine->pending_replies.count(reply_id) == 0) return false;
  CallReply(engine, reply_id, size != 0 ? data : nullptr, size);
  return true;
}

void TestEngineClearSent(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine != nullptr) engine->sent.clear();
}

bool TestEngineHasChannelCallback(TestEngineRef engine_ref, const char* channel) {
  try {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    TestEngine* engine = LiveEngine(engine_ref);
    return engine != nullptr && channel != nullptr && engine->channels.count(channel) != 0;
  } catch (...) {
    return false;
  }
}

size_t TestEngineWindowProcCallbackCount(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  return engine != nullptr ? engine->window_procs.size() : 0;
}

size_t TestEngineDefaultProcessingCount(TestEngineRef engine_ref, UINT message) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  if (engine == nullptr) return 0;
  const auto found = engine->default_processing.find(message);
  return found != engine->default_processing.end() ? found->second : 0;
}

size_t TestEngineProtocolErrorCount(TestEngineRef engine_ref) {
  std::lock_guard<std::recursive_mutex> guard(Lock());
  TestEngine* engine = LiveEngine(engine_ref);
  return engine != nullptr ? engine->protocol_errors : 0;
}

size_t TestEngineRefusedSendCount(void) { return g_refused_sends.load(); }
