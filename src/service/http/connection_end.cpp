/*
 * Keeps one process-wide listener pointer, which each new notice copies and calls when destroyed
 * or overwritten, unless moved from.
 */
#include "service/http/connection_end.h"

#include <atomic>

namespace helper {
namespace {

std::atomic<ConnectionEndListener*> g_listener{nullptr};

}  // namespace

void listen_to_connection_ends(ConnectionEndListener* listener) noexcept { g_listener.store(listener); }

ConnectionEndNotice::ConnectionEndNotice() noexcept : listener_(g_listener.load()) {}

ConnectionEndNotice::~ConnectionEndNotice() {
  if (listener_ != nullptr) listener_->connection_ended();
}

ConnectionEndNotice& ConnectionEndNotice::operator=(ConnectionEndNotice&& other) noexcept {
  if (this != &other) {
    // The overwritten notice's own connection ends here, so its listener is told before the
    // pointer is replaced.
    if (listener_ != nullptr) listener_->connection_ended();
    listener_ = std::exchange(other.listener_, nullptr);
  }
  return *this;
}

}  // namespace helper
