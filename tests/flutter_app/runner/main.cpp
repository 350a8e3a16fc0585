// The app's runner: starts an engine, registers the app's plug-ins through the generated
// registrant, and then plays the Dart side for one call: "getPlatformVersion" on the channel
// "velmora". It prints the reply's bytes as hex on standard output (no line end: standard
// output is in text mode and would turn it into CR LF) and exits with 0 only when the call
// was answered and the engine shut down cleanly.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "generated_plugin_registrant.h"
#include "plugin_registry.h"
#include "test_engine.h"

namespace {

// Owns one engine; Shutdown reports whether the engine accepted its destruction.
class Engine {
 public:
  Engine() : engine_(TestEngineCreate()) {}
  ~Engine() {
    if (engine_ != nullptr) TestEngineDestroy(engine_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  TestEngineRef get() const { return engine_; }

  bool Shutdown() {
    const bool destroyed = TestEngineDestroy(engine_);
    engine_ = nullptr;
    return destroyed;
  }

 private:
  TestEngineRef engine_;
};

// The stand-in engine has one registrar, shared by every plug-in.
class EngineRegistry : public runner::PluginRegistry {
 public:
  explicit EngineRegistry(TestEngineRef engine) : engine_(engine) {}

  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string&) override {
    return TestEngineGetRegistrar(engine_);
  }

 private:
  TestEngineRef engine_;
};

}  // namespace

int main() {
  Engine engine;
  if (engine.get() == nullptr) {
    std::fprintf(stderr, "runner: no engine (error %lu)\n", GetLastError());
    return 3;
  }
  EngineRegistry registry(engine.get());
  RegisterPlugins(&registry);

  // "getPlatformVersion" with null arguments, in the standard method codec.
  static const uint8_t kCall[] = {0x07, 0x12, 'g', 'e', 't', 'P', 'l', 'a', 't', 'f', 'o',
                                  'r',  'm',  'V', 'e', 'r', 's', 'i', 'o', 'n', 0x00};
  const uint64_t id = TestEngineDeliverMessage(engine.get(), "velmora", kCall, sizeof(kCall));
  const uint8_t* reply = nullptr;
  size_t size = 0;
  if (id == 0 || TestEngineGetResponse(engine.get(), id, &reply, &size) != 1) {
    std::fprintf(stderr, "runner: the call was not answered\n");
    return 4;
  }
  for (size_t i = 0; i < size; ++i) std::printf("%02x", reply[i]);
  std::fflush(stdout);
  return engine.Shutdown() ? 0 : 5;
}
