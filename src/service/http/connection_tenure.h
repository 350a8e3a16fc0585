#pragma once
// What a connection holds for exactly as long as it lives, whichever protocol serves it: its place
// under the cap on open connections, and the notice to the heap release that it has ended. The
// session that serves the connection owns it, so an HTTP/2 connection that outlives the accept
// loop's task (a GOAWAY still on its way out) keeps both until it is really gone.
#include <memory>

#include "service/http/connection_slots.h"
#include "service/http/heap_release.h"

namespace helper {

struct ConnectionTenure {
  ConnectionSlots::Slot slot;
  std::unique_ptr<OpenConnection> open;  // tells the heap release of the end when destroyed
};

}  // namespace helper
