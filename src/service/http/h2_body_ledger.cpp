/*
 * Keeps two separate counts: body bytes move from unreturned to owed until take_owed collects
 * them, while held bytes are mirrored in the shared budget until release.
 */
#include "service/http/h2_body_ledger.h"

#include <utility>

namespace helper {

H2BodyLedger::H2BodyLedger(ByteBudget& shared, std::size_t own_bytes, std::size_t connection_bytes)
    : shared_(shared, own_bytes), connection_bytes_(connection_bytes) {}

bool H2BodyLedger::hold(Stream& s, std::size_t bytes) {
  // Subtracting cannot wrap, since held_ never passes connection_bytes_; held_ + bytes could.
  if (bytes > connection_bytes_ - held_) return false;
  if (!shared_.resize(held_ + bytes)) return false;
  held_ += bytes;
  s.held += bytes;
  return true;
}

void H2BodyLedger::kept(Stream& s, std::size_t bytes) {
  s.unreturned += bytes;
  unreturned_ += bytes;
}

void H2BodyLedger::dropped(std::size_t bytes) { owed_ += bytes; }

void H2BodyLedger::handed_on(Stream& s) {
  owed_ += s.unreturned;
  unreturned_ -= s.unreturned;
  s.unreturned = 0;
}

void H2BodyLedger::release(Stream& s) {
  // Both per-stream counts end at zero, so releasing again, or after handed_on, owes nothing
  // twice.
  handed_on(s);
  held_ -= s.held;
  s.held = 0;
  shared_.resize(held_);  // never fails: it only gives back
}

std::size_t H2BodyLedger::take_owed() { return std::exchange(owed_, 0); }

}  // namespace helper
