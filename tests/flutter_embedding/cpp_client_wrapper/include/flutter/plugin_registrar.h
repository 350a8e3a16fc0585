// The registrar a plug-in receives: the engine's messenger and ownership of plug-ins.
#ifndef FLUTTER_PLUGIN_REGISTRAR_H_CPP_
#define FLUTTER_PLUGIN_REGISTRAR_H_CPP_

#include <flutter_plugin_registrar.h>

#include <map>
#include <memory>
#include <vector>

#include "binary_messenger.h"

namespace flutter {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  // Destroys the plug-ins first, while the messenger still exists.
  virtual ~PluginRegistrar();

  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  BinaryMessenger* messenger() { return messenger_.get(); }

  // The registrar owns the plug-in from now on.
  void AddPlugin(std::unique_ptr<Plugin> plugin);

 protected:
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

  // Destroys the plug-ins, newest first. Derived registrars call it first in their
  // destructor, so that plug-ins still find everything they registered.
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
};

// One wrapper registrar per engine registrar, created on first lookup and destroyed when
// the engine destroys the registrar.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();

  PluginRegistrarManager(const PluginRegistrarManager&) = delete;
  PluginRegistrarManager& operator=(const PluginRegistrarManager&) = delete;

  // The registrar for the handle, of type T; null for a null handle or when the handle's
  // registrar was created with another type.
  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    if (registrar_ref == nullptr) return nullptr;
    const auto found = registrars_.find(registrar_ref);
    if (found != registrars_.end()) return dynamic_cast<T*>(found->second.get());
    auto wrapper = std::make_unique<T>(registrar_ref);
    T* raw = wrapper.get();
    registrars_[registrar_ref] = std::move(wrapper);
    FlutterDesktopPluginRegistrarSetDestructionHandler(registrar_ref, OnRegistrarDestroyed);
    return raw;
  }

  // Destroys every wrapper registrar now.
  void Reset();

 private:
  PluginRegistrarManager() = default;

  static void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar_ref);

  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter

#endif  // FLUTTER_PLUGIN_REGISTRAR_H_CPP_
