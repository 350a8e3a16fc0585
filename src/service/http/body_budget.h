#pragma once
// The allowance that request bodies being read draw from, over all connections and both
// protocols together.
#include <algorithm>
#include <cstddef>

#include "service/base/byte_budget.h"

namespace helper {

// The bytes of request bodies held at once by all connections beyond each connection's own
// kConnectionOwnBodyBytes. Past it, a body is refused (see the sessions) instead of held.
inline constexpr std::size_t kRequestBodyBudgetBytes = std::size_t{8} * 1024 * 1024;
// What each connection may hold of bodies without drawing from the shared budget: ordinary start
// bodies (a path and an argument) are far smaller, so they never depend on what others hold.
inline constexpr std::size_t kConnectionOwnBodyBytes = std::size_t{16} * 1024;

// The storage a body being read grows to when `needed` bytes no longer fit in `capacity`: it
// doubles as bytes arrive, from a small start, never beyond what the request announced
// (`expected`, else the largest body), and never less than needed. Both protocols grow bodies
// this way and charge what it reserves, so that a body costs the budget what it costs the heap.
inline std::size_t body_storage_for(std::size_t needed, std::size_t capacity, std::size_t expected) {
  constexpr std::size_t kFirstStorage = 512;
  const std::size_t doubled = std::max(capacity * 2, kFirstStorage);
  return std::max(needed, std::min(doubled, expected));
}

// The process-wide budget, built on first use, never destroyed.
ByteBudget& request_body_budget();

}  // namespace helper
