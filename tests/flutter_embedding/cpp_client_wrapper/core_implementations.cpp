// The parts of the client wrapper that talk to the engine's C API: the messenger, the
// registrars and the registrar manager.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binary_messenger_impl.h"
#include "flutter/plugin_registrar.h"
#include "flutter/plugin_registrar_windows.h"

namespace flutter {
namespace {

// A counted reference to the engine messenger, shared by the replies of one message, so
// that a reply kept beyond the engine's life still finds the messenger object and learns
// that it is unavailable.
class MessengerReference {
 public:
  explicit MessengerReference(FlutterDesktopMessengerRef messenger)
      : messenger_(FlutterDesktopMessengerAddRef(messenger)) {}
  ~MessengerReference() {
    if (messenger_ != nullptr) FlutterDesktopMessengerRelease(messenger_);
  }
  MessengerReference(const MessengerReference&) = delete;
  MessengerReference& operator=(const MessengerReference&) = delete;

  FlutterDesktopMessengerRef get() const { return messenger_; }

 private:
  FlutterDesktopMessengerRef messenger_;
};

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  // No exception may leave through the engine's C callback.
  try {
    if (message == nullptr || user_data == nullptr) return;
    // A copy: the handler may replace or remove itself while it runs.
    const BinaryMessageHandler handler = *static_cast<const BinaryMessageHandler*>(user_data);
    const FlutterDesktopMessageResponseHandle* response_handle = message->response_handle;
    auto reference = std::make_shared<MessengerReference>(messenger);
    auto answered = std::make_shared<bool>(false);
    const std::string channel = message->channel != nullptr ? message->channel : "";
    BinaryReply reply = [reference, response_handle, answered, channel](const uint8_t* data, size_t size) {
      if (*answered) {
        std::cerr << "A message on channel " << channel << " was answered more than once." << std::endl;
        return;
      }
      *answered = true;
      if (response_handle == nullptr) return;  // the sender expects no answer
      FlutterDesktopMessengerRef locked = FlutterDesktopMessengerLock(reference->get());
      if (FlutterDesktopMessengerIsAvailable(locked)) {
        FlutterDesktopMessengerSendResponse(locked, response_handle, data, size);
      }
      FlutterDesktopMessengerUnlock(locked);
    };
    handler(message->message, message->message_size, std::move(reply));
  } catch (const std::exception& error) {
    std::cerr << "A channel message handler failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "A channel message handler failed." << std::endl;
  }
}

// The engine's call with the answer to a message sent with a reply: takes back the reply it
// was handed (the engine calls each once) and runs it.
void ForwardReply(const uint8_t* data, size_t data_size, void* user_data) {
  const std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  // No exception may leave through the engine's C callback.
  try {
    if (reply && *reply) (*reply)(data, data_size);
  } catch (const std::exception& error) {
    std::cerr << "A reply handler failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "A reply handler failed." << std::endl;
  }
}

}  // namespace

// ---- BinaryMessengerImpl -------------------------------------------------------------------

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger)
    : messenger_(FlutterDesktopMessengerAddRef(core_messenger)) {}

BinaryMessengerImpl::~BinaryMessengerImpl() {
  for (const auto& entry : handlers_) {
    FlutterDesktopMessengerSetCallback(messenger_, entry.first.c_str(), nullptr, nullptr);
  }
  if (messenger_ != nullptr) FlutterDesktopMessengerRelease(messenger_);
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  // The engine holds the reply until it calls ForwardReply, which takes it back; a refused
  // send is never answered, so the reply comes back here.
  auto held = std::make_unique<BinaryReply>(std::move(reply));
  BinaryReply* handed = held.release();
  if (!FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size, ForwardReply, handed)) {
    held.reset(handed);
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!handler) {
    handlers_.erase(channel);
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    return;
  }
  BinaryMessageHandler& entry = handlers_[channel];
  entry = std::move(handler);
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, &entry);
}

// ---- PluginRegistrar -----------------------------------------------------------------------

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar),
      messenger_(std::make_unique<BinaryMessengerImpl>(FlutterDesktopPluginRegistrarGetMessenger(core_registrar))) {}

PluginRegistrar::~PluginRegistrar() { ClearPlugins(); }

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
}

void PluginRegistrar::ClearPlugins() {
  // One at a time, newest first: a plug-in's destructor still sees the older ones alive.
  while (!plugins_.empty()) {
    std::unique_ptr<Plugin> plugin = std::move(plugins_.back());
    plugins_.pop_back();
    plugin.reset();
  }
}

// ---- PluginRegistrarWindows ----------------------------------------------------------------

PluginRegistrarWindows::PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  ClearPlugins();
  if (!window_proc_delegates_.empty()) {
    window_proc_delegates_.clear();
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }
}

int PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
  if (!delegate) return -1;
  if (window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc, this);
  }
  const int id = next_window_proc_id_++;
  window_proc_delegates_.emplace(id, std::move(delegate));
  return id;
}

void PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate(int proc_id) {
  if (window_proc_delegates_.erase(proc_id) == 0) return;
  if (window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }
}

bool PluginRegistrarWindows::OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                                  void* user_data, LRESULT* result) {
  try {
    auto* registrar = static_cast<PluginRegistrarWindows*>(user_data);
    if (registrar == nullptr) return false;
    const std::optional<LRESULT> handled = registrar->CallTopLevelWindowProcDelegates(hwnd, message, wparam, lparam);
    if (!handled) return false;
    if (result != nullptr) *result = *handled;
    return true;
  } catch (const std::exception& error) {
    std::cerr << "A window-proc delegate failed: " << error.what() << std::endl;
  } catch (...) {
    std::cerr << "A window-proc delegate failed." << std::endl;
  }
  return false;
}

std::optional<LRESULT> PluginRegistrarWindows::CallTopLevelWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam,
                                                                               LPARAM lparam) {
  // Delegates may register or unregister delegates while they run: step by id and call a
  // copy, so the table can change under us without harm.
  int last_id = 0;
  while (true) {
    const auto next = window_proc_delegates_.upper_bound(last_id);
    if (next == window_proc_delegates_.end()) return std::nullopt;
    last_id = next->first;
    const WindowProcDelegate delegate = next->second;
    std::optional<LRESULT> result = delegate(hwnd, message, wparam, lparam);
    if (result) return result;
  }
}

// ---- PluginRegistrarManager ----------------------------------------------------------------

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  static PluginRegistrarManager instance;
  return &instance;
}

void PluginRegistrarManager::Reset() {
  // Moved out first: a registrar's destruction must not find itself half-erased.
  auto registrars = std::move(registrars_);
  registrars_.clear();
  registrars.clear();
}

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar_ref) {
  try {
    PluginRegistrarManager* manager = GetInstance();
    const auto found = manager->registrars_.find(registrar_ref);
    if (found == manager->registrars_.end()) return;
    std::unique_ptr<PluginRegistrar> registrar = std::move(found->second);
    manager->registrars_.erase(found);
    registrar.reset();
  } catch (...) {
    std::cerr << "Destroying a plug-in registrar failed." << std::endl;
  }
}

}  // namespace flutter
