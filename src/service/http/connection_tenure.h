#pragma once
// What a connection holds for exactly as long as it lives, whichever protocol serves it: its place
// under the cap on open connections, and the notice of its end to the host. The session that
// serves the connection owns it, so an HTTP/2 connection that outlives the accept loop's task (a
// GOAWAY still on its way out) keeps both until it is really gone.
#include "service/http/connection_end.h"
#include "service/http/connection_slots.h"

namespace helper {

struct ConnectionTenure {
  ConnectionSlots::Slot slot;
  ConnectionEndNotice end_notice;  // tells the host of the end when destroyed
};

}  // namespace helper
