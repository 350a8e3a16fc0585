// Where the generated registrant gets each plug-in's registrar. The runner's own interface:
// our stand-in embedding has no app-side wrapper; what matters to a plug-in is only the
// registrar handle it is given.
#ifndef RUNNER_PLUGIN_REGISTRY_H_
#define RUNNER_PLUGIN_REGISTRY_H_

#include <flutter_plugin_registrar.h>

#include <string>

namespace runner {

class PluginRegistry {
 public:
  virtual ~PluginRegistry() = default;

  // The engine's registrar handle for the plug-in of that class name.
  virtual FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string& plugin_name) = 0;
};

}  // namespace runner

#endif  // RUNNER_PLUGIN_REGISTRY_H_
