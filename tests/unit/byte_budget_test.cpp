#include "service/base/byte_budget.h"

#include <gtest/gtest.h>

#include <utility>

namespace helper {
namespace {

TEST(ByteBudget, TakesOnlyWhatIsLeftAndSharesGiveBackWhenTheyEnd) {
  ByteBudget budget(100);
  EXPECT_TRUE(budget.try_take(60));
  EXPECT_FALSE(budget.try_take(41));  // a refused take takes nothing
  EXPECT_EQ(budget.in_use(), 60u);
  budget.give_back(60);
  {
    BudgetShare share(budget, 10);  // the first 10 bytes are the holder's own
    EXPECT_TRUE(share.resize(10));
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_TRUE(share.grow(90));
    EXPECT_EQ(budget.in_use(), 90u);
    EXPECT_FALSE(share.grow(11));  // 101 from the budget: refused, the share unchanged
    EXPECT_EQ(share.held(), 100u);
    EXPECT_EQ(budget.in_use(), 90u);
    BudgetShare moved = std::move(share);
    EXPECT_EQ(moved.held(), 100u);
    EXPECT_TRUE(moved.resize(50));
    EXPECT_EQ(budget.in_use(), 40u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace helper
