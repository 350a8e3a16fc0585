#pragma once
// The route table the protocol fuzzers serve: one that starts no program.
#include "../support/offline_routes.h"

namespace helper::fuzz {

inline const RouteTable& routes() { return support::offline_routes(); }

}  // namespace helper::fuzz
