#pragma once
// The allowance that request bodies being read draw from, over all connections and both
// protocols together.
#include <cstddef>

#include "service/base/byte_budget.h"

namespace helper {

// The bytes of request bodies held at once by all connections beyond each connection's own
// kConnectionOwnBodyBytes. Past it, a body is refused (see the sessions) instead of held.
inline constexpr std::size_t kRequestBodyBudgetBytes = std::size_t{8} * 1024 * 1024;
// What each connection may hold of bodies without drawing from the shared budget: ordinary start
// bodies (a path and an argument) are far smaller, so they never depend on what others hold.
inline constexpr std::size_t kConnectionOwnBodyBytes = std::size_t{16} * 1024;

// The process-wide budget, built on first use, never destroyed.
ByteBudget& request_body_budget();

}  // namespace helper
