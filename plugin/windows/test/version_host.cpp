// A stand-in application runner: creates an engine, registers the plug-in through its export
// and prints, as hex on standard output, the plug-in's answer to one "getPlatformVersion"
// call. The answer depends on the Windows version that Windows reports to this process,
// which the test sets per executable name.
#include <velmora/velmora_plugin_c_api.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "test_engine.h"

int main() {
  const TestEngineRef engine = TestEngineCreate();
  if (engine == nullptr) {
    std::fprintf(stderr, "version_host: no engine (error %lu)\n", GetLastError());
    return 3;
  }
  VelmoraPluginCApiRegisterWithRegistrar(TestEngineGetRegistrar(engine));

  // "getPlatformVersion" with null arguments.
  static const uint8_t kCall[] = {0x07, 0x12, 'g', 'e', 't', 'P', 'l', 'a', 't', 'f', 'o',
                                  'r',  'm',  'V', 'e', 'r', 's', 'i', 'o', 'n', 0x00};
  const uint64_t id = TestEngineDeliverMessage(engine, "velmora", kCall, sizeof(kCall));
  const uint8_t* reply = nullptr;
  size_t size = 0;
  if (id == 0 || TestEngineGetResponse(engine, id, &reply, &size) != 1) {
    std::fprintf(stderr, "version_host: the call was not answered\n");
    return 4;
  }
  // No line end: standard output is in text mode and would turn it into CR LF.
  for (size_t i = 0; i < size; ++i) std::printf("%02x", reply[i]);
  std::fflush(stdout);
  return TestEngineDestroy(engine) ? 0 : 5;
}
