/*
 * Fails a listener in a child process and checks the text on stderr, the host handler's turn after
 * it, and the exit code.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "service/http/listener_failure.h"

namespace {

void announce_code(int os_error) { std::fprintf(stderr, "handler saw %d\n", os_error); }

TEST(FailListenerDeathTest, WritesTheTextAndEndsWithTheListenerFailureCode) {
  // The expected text is a regular expression, hence the escaped dots and parentheses.
  EXPECT_EXIT(helper::fail_listener("error binding to 127.0.0.1:47890: boom (os error 98)", 98),
              testing::ExitedWithCode(helper::kListenerFailureExitCode),
              "error binding to 127\\.0\\.0\\.1:47890: boom \\(os error 98\\)");
}

TEST(FailListenerDeathTest, CallsTheHostHandlerWithTheErrorNumberAfterTheText) {
  // Set inside the statement, the handler is installed only in the child process, so other tests
  // don't inherit it.
  EXPECT_EXIT(
      {
        helper::set_fatal_handler(announce_code);
        helper::fail_listener("listener text", 10048);
      },
      testing::ExitedWithCode(helper::kListenerFailureExitCode), "listener text\nhandler saw 10048");
}

}  // namespace
