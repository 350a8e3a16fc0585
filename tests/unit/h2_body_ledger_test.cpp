// The window and hold accounting of one HTTP/2 connection, over sequences of what its frames do:
// every byte of DATA received is owed back to the window exactly once (at once when dropped, at
// hand-on or release when kept), and what is held stays within the connection's bound and the
// shared budget, and is all given back.
#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/http/h2_body_ledger.h"

namespace helper {
namespace {

constexpr std::size_t kOwn = 100;
constexpr std::size_t kBound = 1000;

struct Step {
  enum Kind { Hold, Keep, Drop, HandOn, Release } kind;
  int stream;  // 0 or 1 (Drop: none)
  std::size_t bytes;
  bool holds = true;  // Hold: whether it finds room
};

struct LedgerCase {
  const char* name;
  std::size_t shared_capacity;
  std::vector<Step> steps;
  std::size_t owed;        // owed to the window over the whole sequence
  std::size_t unreturned;  // DATA received and not yet owed, at the end
  std::size_t held;        // at the end
};

void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class Ledger : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(Ledger, OwesEveryByteOnceAndHoldsWithinBounds) {
  const LedgerCase& c = GetParam();
  ByteBudget shared(c.shared_capacity);
  H2BodyLedger ledger(shared, kOwn, kBound);
  H2BodyLedger::Stream streams[2];
  std::size_t received = 0;
  std::size_t owed = 0;
  for (const Step& step : c.steps) {
    H2BodyLedger::Stream& s = streams[step.stream];
    switch (step.kind) {
      case Step::Hold:
        EXPECT_EQ(ledger.hold(s, step.bytes), step.holds) << "hold of " << step.bytes;
        break;
      case Step::Keep:
        ledger.kept(s, step.bytes);
        received += step.bytes;
        break;
      case Step::Drop:
        ledger.dropped(step.bytes);
        received += step.bytes;
        break;
      case Step::HandOn:
        ledger.handed_on(s);
        break;
      case Step::Release:
        ledger.release(s);
        break;
    }
    owed += ledger.take_owed();
    EXPECT_EQ(received, owed + ledger.unreturned()) << "nothing received goes uncounted";
    EXPECT_LE(ledger.held(), kBound);
    EXPECT_EQ(shared.in_use(), ledger.held() > kOwn ? ledger.held() - kOwn : 0);
  }
  EXPECT_EQ(owed, c.owed);
  EXPECT_EQ(ledger.unreturned(), c.unreturned);
  EXPECT_EQ(ledger.held(), c.held);
  ledger.release(streams[0]);
  ledger.release(streams[1]);
  EXPECT_EQ(ledger.take_owed(), c.unreturned) << "what was still arriving is owed once the streams go";
  EXPECT_EQ(ledger.held(), 0u);
  EXPECT_EQ(shared.in_use(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    H2BodyLedger, Ledger,
    ::testing::Values(
        // A body handed on owes its bytes at once; its hold stays until the answer.
        LedgerCase{"handed_on",
                   1000,
                   {{Step::Hold, 0, 300}, {Step::Keep, 0, 200}, {Step::Keep, 0, 100}, {Step::HandOn, 0, 0}},
                   300,
                   0,
                   300},
        // DATA of a stream that is not read (answered, reset, padding) is owed at once.
        LedgerCase{"dropped", 1000, {{Step::Drop, 0, 500}, {Step::Drop, 0, 16384}}, 16884, 0, 0},
        // A body still arriving owes nothing yet; dropped DATA beside it is owed at once.
        LedgerCase{"arriving_beside_dropped",
                   1000,
                   {{Step::Hold, 0, 400}, {Step::Keep, 0, 400}, {Step::Drop, 1, 700}},
                   700,
                   400,
                   400},
        // A body refused half way (too large, busy, reset) owes what it had kept.
        LedgerCase{"released_mid_body",
                   1000,
                   {{Step::Hold, 0, 512}, {Step::Keep, 0, 512}, {Step::Release, 0, 0}, {Step::Drop, 0, 64}},
                   576,
                   0,
                   0},
        // Past the connection's bound a hold is refused and nothing more is held.
        LedgerCase{"past_the_connection",
                   10000,
                   {{Step::Hold, 0, 600}, {Step::Hold, 1, 401, false}, {Step::Hold, 1, 400}, {Step::Hold, 0, 1, false}},
                   0,
                   0,
                   1000},
        // Past the shared budget likewise, though the connection has room; the own share costs it
        // nothing.
        LedgerCase{"past_the_shared_budget",
                   200,
                   {{Step::Hold, 0, 300}, {Step::Hold, 1, 1, false}, {Step::Release, 0, 0}, {Step::Hold, 1, 300}},
                   0,
                   0,
                   300},
        // Two bodies side by side, one handed on and one released, with dropped DATA between.
        LedgerCase{"interleaved",
                   1000,
                   {{Step::Hold, 0, 400},
                    {Step::Hold, 1, 400},
                    {Step::Keep, 0, 300},
                    {Step::Keep, 1, 350},
                    {Step::Drop, 0, 10},
                    {Step::HandOn, 1, 0},
                    {Step::Keep, 0, 100},
                    {Step::Release, 0, 0}},
                   760,
                   0,
                   400}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace helper
