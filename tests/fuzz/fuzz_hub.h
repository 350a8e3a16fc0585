#pragma once
// The hub the protocol fuzzers serve the routes over: one that starts no program.
#include "../support/offline_hub.h"

namespace helper::fuzz {

inline Hub& hub() { return support::offline_hub(); }

}  // namespace helper::fuzz
