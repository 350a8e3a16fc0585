#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/hub/log_ring.h"

namespace helper {
namespace {

std::string appended(const std::vector<std::string>& texts) {
  LogRing log;
  for (const auto& text : texts) {
    log.append(text);
  }
  return log.read();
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
  const std::string text = log.read();
  EXPECT_TRUE(text.starts_with("2\n\n3\n")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("\n\n101\n"));
  EXPECT_EQ(text.find("\n1\n"), std::string::npos);
  EXPECT_EQ(log.entries().size(), LOG_CAPACITY);

  // Many more wraps of the ring keep the order and the bound.
  for (int i = 102; i <= 1000; ++i) {
    log.append(std::to_string(i));
  }
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), LOG_CAPACITY);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i], std::to_string(901 + i) + "\n");
  }
}

TEST(LogRing, ReadingNeitherShortensNorChangesTheLog) {
  LogRing log;
  log.append("x");
  log.append("y");
  const std::string first = log.read();
  EXPECT_EQ(log.read(), first);
  EXPECT_EQ(log.entries().size(), 2u);
}

TEST(LogRing, ReadAfterAnAppendShowsTheAppend) {
  // Reads are served from the text of the previous read until an append changes the log; the
  // huge entry makes the log too large to keep, so both ways are exercised.
  const std::string huge(kCachedReadBytes, 'h');
  LogRing log;
  std::string expected;
  for (const std::string& text : {std::string("a"), std::string("b"), huge, std::string("c")}) {
    log.append(text);
    expected += (expected.empty() ? "" : "\n") + text + "\n";
    EXPECT_EQ(log.read(), expected);
    EXPECT_EQ(log.read(), expected);
  }
}

TEST(LogRing, AppendingACopyMatchesAppendingTheText) {
  // Past the capacity the copies land in the storage of dropped entries, large ones included.
  const std::string huge(5000, 'h');
  LogRing by_value;
  LogRing by_copy;
  for (int i = 0; i < 3 * static_cast<int>(LOG_CAPACITY); ++i) {
    const std::string text = i % 7 == 0 ? huge : i % 5 == 0 ? std::string() : std::to_string(i);
    by_value.append(text);
    by_copy.append_copy(text);
    ASSERT_EQ(by_copy.read(), by_value.read()) << "after append " << i;
  }
  EXPECT_EQ(by_copy.entries(), by_value.entries());
}

TEST(LogRing, ReadsShareOneTextUntilTheNextAppend) {
  // Both ways of appending, so that the reuse of a dropped entry's storage is covered too.
  for (const bool by_copy : {false, true}) {
    LogRing log;
    const auto add = [&](const std::string& text) { by_copy ? log.append_copy(text) : log.append(text); };
    for (std::size_t i = 0; i < LOG_CAPACITY; ++i) add("entry " + std::to_string(i));
    const auto first = log.read_shared();
    const std::string saved = *first;
    EXPECT_EQ(log.read_shared().get(), first.get()) << "by_copy " << by_copy;  // no copy per read
    add("newer");
    const auto second = log.read_shared();
    EXPECT_NE(second.get(), first.get());
    EXPECT_TRUE(second->ends_with("\n\nnewer\n"));
    // A text already handed out never changes, however many entries are dropped and reused.
    for (std::size_t i = 0; i < 2 * LOG_CAPACITY; ++i) add("later " + std::to_string(i));
    EXPECT_EQ(*first, saved);
    EXPECT_TRUE(second->ends_with("\n\nnewer\n"));
  }
}

TEST(LogRing, AnEmptyLogReadsAsAnEmptySharedText) {
  LogRing log;
  const auto text = log.read_shared();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "");
}

TEST(LogRing, EntriesHaveNoLengthLimit) {
  LogRing log;
  const std::string big(1 << 20, 'z');
  log.append(big);
  EXPECT_EQ(log.read(), big + "\n");
}

// What append_log writes, read_logs and every later process_log() see.
TEST(LogRing, ProcessWideLogIsOneInstance) {
  const std::string marker = "process-wide log marker";
  append_log(marker);
  const std::string text = read_logs();
  EXPECT_TRUE(text.ends_with(marker + "\n")) << text;
  EXPECT_EQ(process_log()->entries().back(), marker + "\n");
}

}  // namespace
}  // namespace helper
