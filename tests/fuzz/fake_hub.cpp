// The hub as the protocol fuzzers see it: no process is ever launched, but every operation
// answers the way the real one does (texts, a log that grows and is read back).
#include <mutex>

#include "service/hub/hub.h"
#include "service/hub/log_ring.h"

namespace helper {
namespace {
std::mutex g_mutex;
std::string g_log;
}  // namespace

std::string start_child(const std::string& path, const std::string& arg) {
  std::string message = path.empty() ? "program path has no file name" : "program not found";
  std::lock_guard lock(g_mutex);
  if (g_log.size() > 4096) g_log.clear();
  g_log += message + "\n" + arg.substr(0, 16);
  return message;
}

std::string stop_child() { return {}; }

std::string read_logs() {
  std::lock_guard lock(g_mutex);
  return g_log;
}

}  // namespace helper
