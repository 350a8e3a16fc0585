#pragma once
// What one HTTP/2 connection holds of its peer's request bytes, and what of the DATA it has
// received it still owes to the peer's connection window. The two are kept apart on purpose:
//
// - What is held (each kept head, each body's storage) is bounded by the connection's
//   kH2ConnectionRequestBytes and, beyond the connection's own share, by the process-wide
//   budget. Running out of either is a refusal as busy, never a window kept shut.
// - The window is owed every byte of DATA received: at once for bytes that are not kept
//   (a stream being refused or already answered, a body past its bound), and for a body's bytes
//   once that body is handed on or dropped. Nothing received is ever left out of that count, so
//   whatever a peer does, the window is whole again once the bodies held are gone.
//
// No I/O and no nghttp2: the protocol tells it what happened and returns what it owes through
// nghttp2's consume calls.
#include <cstddef>

#include "service/base/byte_budget.h"

namespace helper {

class H2BodyLedger {
 public:
  // What one stream holds.
  struct Stream {
    std::size_t held = 0;        // of the connection's bound: its kept head, its body's storage
    std::size_t unreturned = 0;  // its body's bytes received and not yet owed to the window
  };

  H2BodyLedger(ByteBudget& shared, std::size_t own_bytes, std::size_t connection_bytes);

  // Holds `bytes` more for `s`; false, holding nothing more, when the connection's bound or the
  // shared budget has no room for them.
  bool hold(Stream& s, std::size_t bytes);
  // Body bytes received and kept for `s`: owed to the window once the body goes.
  void kept(Stream& s, std::size_t bytes);
  // DATA received and not kept: owed to the window at once.
  void dropped(std::size_t bytes);
  // The body of `s` has been handed on: its bytes are owed to the window now, while what it holds
  // stays until release (the route's answer is made from what was parsed of it).
  void handed_on(Stream& s);
  // Everything `s` holds goes, and whatever of its body was not owed yet is owed now.
  void release(Stream& s);

  // What the window is owed since the last call; the caller returns it to the peer.
  std::size_t take_owed();

  std::size_t held() const { return held_; }
  // DATA received and not yet owed: the bodies still arriving.
  std::size_t unreturned() const { return unreturned_; }

 private:
  BudgetShare shared_;
  const std::size_t connection_bytes_;
  std::size_t held_ = 0;
  std::size_t unreturned_ = 0;
  std::size_t owed_ = 0;
};

}  // namespace helper
