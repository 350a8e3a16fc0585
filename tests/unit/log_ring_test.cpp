#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/hub/line_splitter.h"
#include "service/hub/log_ring.h"
#include "test_support.h"

namespace helper {
namespace {

std::string appended(const std::vector<std::string>& texts) {
  LogRing log;
  for (const auto& text : texts) {
    log.append(text);
  }
  return test::log_text(log);
}

TEST(LogRing, ReadsBackEntriesJoinedWithALineFeed) {
  struct Case {
    std::vector<std::string> appended;
    std::string read;
  };
  const Case cases[] = {
      {{}, ""},
      {{"abc"}, "abc\n"},
      {{""}, "\n"},
      {{"", ""}, "\n\n\n"},
      {{"one", "two"}, "one\n\ntwo\n"},
      {{"mid\rdle", "end\r", "\r"}, "mid\rdle\n\nend\r\n\n\r\n"},  // carriage returns stay
      {{"a\nb"}, "a\nb\n"},                                        // nothing is split or removed
      {{std::string("nul\0byte", 8)}, std::string("nul\0byte\n", 9)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appended(c.appended), c.read) << ::testing::PrintToString(c.appended);
  }
}

TEST(LogRing, KeepsTheNewestHundredEntries) {
  LogRing log;
  for (int i = 1; i <= 101; ++i) {
    log.append(std::to_string(i));
  }
  const std::string text = test::log_text(log);
  EXPECT_TRUE(text.starts_with("2\n\n3\n")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("\n\n101\n"));
  EXPECT_EQ(text.find("\n1\n"), std::string::npos);
  EXPECT_EQ(log.entries().size(), kLogCapacity);

  // Many more wraps of the ring keep the order and the bound.
  for (int i = 102; i <= 1000; ++i) {
    log.append(std::to_string(i));
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), kLogCapacity);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], std::to_string(901 + i) + "\n");
  }
}

TEST(LogRing, ReadingNeitherShortensNorChangesTheLog) {
  LogRing log;
  log.append("x");
  log.append("y");
  const std::string first = test::log_text(log);
  EXPECT_EQ(test::log_text(log), first);
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST(LogRing, ReadAfterAnAppendShowsTheAppend) {
  // Reads are served from the text of the previous read until an append changes the log, a huge
  // entry or not.
  const std::string huge(kMaxLineBytes, 'h');
  LogRing log;
  std::string expected;
  for (const std::string& text : {std::string("a"), std::string("b"), huge, std::string("c")}) {
    log.append(text);
    expected += (expected.empty() ? "" : "\n") + text + "\n";
    EXPECT_EQ(test::log_text(log), expected);
    EXPECT_EQ(test::log_text(log), expected);
  }
}

TEST(LogRing, AppendingACopyMatchesAppendingTheText) {
  // Past the capacity the copies land in the storage of dropped entries, large ones included.
  const std::string huge(5000, 'h');
  LogRing by_value;
  LogRing by_copy;
  for (int i = 0; i < 3 * static_cast<int>(kLogCapacity); ++i) {
    const std::string text = i % 7 == 0 ? huge : i % 5 == 0 ? std::string() : std::to_string(i);
    by_value.append(text);
    test::append_copy(by_copy, text);
    ASSERT_EQ(test::log_text(by_copy), test::log_text(by_value)) << "after append " << i;
  }
  EXPECT_EQ(by_copy.entries(), by_value.entries());
}

// A batch (the lines of one read of a child's pipe) leaves the log as the same texts appended one
// by one would, whatever its size, even one past the capacity, whose first texts never land.
TEST(LogRing, AppendingABatchMatchesAppendingEachText) {
  const std::string huge(5000, 'h');
  LogRing one_by_one;
  LogRing batched;
  int next = 0;
  for (const std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{37}, kLogCapacity - 1, kLogCapacity,
                                 kLogCapacity + 1, 3 * kLogCapacity + 7, std::size_t{2}}) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < size; ++i, ++next) {
      texts.push_back(next % 7 == 0 ? huge : next % 5 == 0 ? std::string() : std::to_string(next));
    }
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    for (const auto& text : texts) test::append_copy(one_by_one, text);
    const auto held = test::read_log(batched);  // an answer still being sent keeps the last text
    batched.append_copies(views);
    ASSERT_EQ(test::log_text(batched), test::log_text(one_by_one)) << "after a batch of " << size;
    EXPECT_EQ(test::read_log(batched) == held, size == 0) << "a batch makes a new version, an empty one none";
  }
  EXPECT_EQ(batched.entries(), one_by_one.entries());
}

TEST(LogRing, ReadsShareOneTextUntilTheNextAppend) {
  // Both ways of appending, so that the reuse of a dropped entry's storage is covered too.
  for (const bool by_copy : {false, true}) {
    LogRing log;
    const auto add = [&](const std::string& text) { by_copy ? test::append_copy(log, text) : log.append(text); };
    for (std::size_t i = 0; i < kLogCapacity; ++i) add("entry " + std::to_string(i));
    const auto first = test::read_log(log);
    const std::string saved = *first;
    EXPECT_EQ(test::read_log(log).get(), first.get()) << "by_copy " << by_copy;  // no copy per read
    add("newer");
    const auto second = test::read_log(log);
    EXPECT_NE(second.get(), first.get());
    EXPECT_TRUE(second->ends_with("\n\nnewer\n"));
    // A text already handed out never changes, however many entries are dropped and reused.
    for (std::size_t i = 0; i < 2 * kLogCapacity; ++i) add("later " + std::to_string(i));
    EXPECT_EQ(*first, saved);
    EXPECT_TRUE(second->ends_with("\n\nnewer\n"));
  }
}

// A full log of the longest entries: the text of every version is joined once and charged to the
// budget for as long as anyone holds it, whatever its size.
TEST(LogRing, EachVersionIsJoinedOnceAndChargedWhileHeld) {
  ByteBudget budget(kLogAnswerBudgetBytes);
  LogRing log(budget);
  for (std::size_t i = 0; i < kLogCapacity; ++i) test::append_copy(log, std::string(kMaxLineBytes, 'a'));
  auto first = test::read_log(log);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), kLogMaxTextBytes);
  EXPECT_EQ(test::read_log(log).get(), first.get());
  EXPECT_EQ(budget.in_use(), kLogMaxTextBytes);

  // After an append the old text is charged while an answer holds it, no longer.
  test::append_copy(log, "b");
  auto second = test::read_log(log);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(test::read_log(log).get(), second.get());
  EXPECT_EQ(budget.in_use(), first->size() + second->size());
  first.reset();
  EXPECT_EQ(budget.in_use(), second->size());
  // The log lets go of its own text at the next append.
  const std::size_t kept = second->size();
  second.reset();
  EXPECT_EQ(budget.in_use(), kept);
  test::append_copy(log, "c");
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(LogRing, AJoinPastTheBudgetIsRefusedUntilOlderTextsAreLetGo) {
  const std::string entry(1000, 'e');
  const std::size_t text_bytes = kLogCapacity * (entry.size() + 2) - 1;
  ByteBudget budget(2 * text_bytes + text_bytes / 2);  // room for two versions, not three
  LogRing log(budget);
  for (std::size_t i = 0; i < kLogCapacity; ++i) log.append(entry);
  auto v1 = test::read_log(log);
  log.append(entry);
  auto v2 = test::read_log(log);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v2, nullptr);
  log.append(entry);
  EXPECT_EQ(test::read_log(log), nullptr);
  EXPECT_EQ(test::read_log(log), nullptr);  // a refusal keeps nothing and charges nothing
  EXPECT_EQ(budget.in_use(), 2 * text_bytes);
  v1.reset();
  const auto v3 = test::read_log(log);
  ASSERT_NE(v3, nullptr);
  EXPECT_EQ(*v3, *v2);
  EXPECT_EQ(budget.in_use(), 2 * text_bytes);

  // A text larger than the whole budget is never joined; the log keeps its entry all the same.
  ByteBudget small(10);
  LogRing tight(small);
  tight.append("more than ten bytes");
  EXPECT_EQ(test::read_log(tight), nullptr);
  EXPECT_EQ(tight.entries(), std::vector<std::string>{"more than ten bytes\n"});
  EXPECT_EQ(small.in_use(), 0u);
}

TEST(LogRing, AnEmptyLogReadsAsAnEmptySharedText) {
  LogRing log;
  const auto text = test::read_log(log);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "");
}

TEST(LogRing, EntriesHaveNoLengthLimit) {
  LogRing log;
  const std::string big(1 << 20, 'z');
  log.append(big);
  EXPECT_EQ(test::log_text(log), big + "\n");
}

// What is appended through one process_log() every later one sees.
TEST(LogRing, ProcessWideLogIsOneInstance) {
  const std::string marker = "process-wide log marker";
  process_log()->append(marker);
  const std::string text = test::log_text(*process_log());
  EXPECT_TRUE(text.ends_with(marker + "\n")) << text;
  EXPECT_EQ(process_log()->entries().back(), marker + "\n");
}

}  // namespace
}  // namespace helper
