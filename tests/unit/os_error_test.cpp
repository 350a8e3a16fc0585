#include <gtest/gtest.h>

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

TEST(OsError, MessageFallsBackToTheCodeWhenTheSystemHasNoText) {
  // Wine has no text for 10048; an unassigned number has none on Windows either.
  for (int code : {2, 10048, 987654}) {
    const std::string system = helper::system_message(code);
    const std::string expected = system.empty() ? "Unknown error " + std::to_string(code) : system;
    EXPECT_EQ(helper::os_message(code), expected) << code;
    EXPECT_EQ(helper::os_error_text(code), expected + " (os error " + std::to_string(code) + ")") << code;
  }
}
