#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "service/base/os_error.h"

TEST(OsError, AppendsTheCodeToTheSystemText) {
  const std::string text = helper::os_error_text(2);
  EXPECT_EQ(text, helper::system_message(2) + " (os error 2)");
  EXPECT_FALSE(helper::system_message(2).empty());
  EXPECT_NE(text.back(), '\n');
}

TEST(OsError, SystemTextHasNoTrailingLineBreak) {
  for (int code : {1, 2, 3, 5, 13}) {
    const std::string text = helper::system_message(code);
    ASSERT_FALSE(text.empty()) << code;
    EXPECT_NE(text.back(), '\n') << code;
    EXPECT_NE(text.back(), '\r') << code;
    EXPECT_NE(text.back(), ' ') << code;
  }
}

// Fixed texts, not recomputed from system_message: the fallback must read exactly like this
// where the system has no text (Wine for 10048, any system for an unassigned number), and glibc
// words its own unknown numbers the same way.
TEST(OsError, MessageFallsBackToTheCodeWhenTheSystemHasNoText) {
  const std::pair<int, std::string_view> cases[] = {
      {10048, "Unknown error 10048"},
      {987654, "Unknown error 987654"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(helper::os_message(code), text) << code;
    EXPECT_EQ(helper::os_error_text(code), std::string(text) + " (os error " + std::to_string(code) + ")") << code;
  }
}
