// The unit tests' entry point. Under Wine the whole suite is one long log, and a failure's message
// ends up in its middle; so every failed assertion is told again, with its test's name, after
// the summary. The full progress stays in the log, so a test that hangs is still named by its
// last "[ RUN ]" line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class FailureRecap : public ::testing::EmptyTestEventListener {
 public:
  // The framework holds its lock while it reports a result, so the test's name is kept here
  // rather than asked for then.
  void OnTestStart(const ::testing::TestInfo& test) override {
    test_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const ::testing::TestInfo& /*test*/) override { test_ = "(outside a test)"; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    recap_ += "[  FAILED  ] " + test_ + "\n";
    if (result.file_name() != nullptr) {
      recap_ += std::string(result.file_name()) + ":" + std::to_string(result.line_number()) + ": ";
    }
    recap_ += result.message();
    recap_ += "\n";
  }

  // Prints the failures told so far; after the framework's own summary, so that they end the log.
  void print() const {
    if (recap_.empty()) return;
    std::fprintf(stdout, "\nThe failures again:\n%s", recap_.c_str());
    std::fflush(stdout);
  }

 private:
  std::string test_ = "(outside a test)";
  std::string recap_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  FailureRecap recap;
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&recap);
  const int result = RUN_ALL_TESTS();
  listeners.Release(&recap);  // it is ours, not the framework's to delete
  recap.print();
  return result;
}
