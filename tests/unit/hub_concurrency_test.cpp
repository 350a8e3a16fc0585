// Several threads on the hub at once. Run under ThreadSanitizer with --gtest_filter='*Concurrency*'.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/hub/hub.h"
#include "service/hub/line_splitter.h"
#include "test_support.h"

namespace helper {
namespace {

using test::lines_of;

TEST(LogRingConcurrency, SharedTextsStayWholeWhileCopiesReuseEntries) {
  // The output reader's way of appending reuses the storage of dropped entries; reads join their
  // snapshot outside the lock meanwhile. Every text read must consist of whole entries of the
  // one length written, and must not change afterwards.
  LogRing log;
  constexpr int kAppends = 20000;
  constexpr std::size_t kLength = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  const auto whole = [&](const std::string& text) {
    for (std::size_t pos = 0; pos < text.size();) {
      const auto end = text.find('\n', pos);
      if (end == std::string::npos || end - pos != kLength) return false;
      pos = end + 1;
      if (pos < text.size() && text[pos++] != '\n') return false;
    }
    return true;
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kAppends; ++i) {
      std::string line = std::to_string(i);
      line.resize(kLength, static_cast<char>('a' + i % 26));
      test::append_copy(log, line);
    }
    writing = false;
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writing) {
        const auto text = test::read_log_waiting(log);
        const std::string copy = *text;
        if (!whole(copy)) ++bad_reads;
        std::this_thread::yield();
        if (*text != copy) ++bad_reads;  // a shared text is never written again
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(log.entries().size(), kLogCapacity);
  EXPECT_TRUE(whole(test::log_text(log)));
}

TEST(LogRingConcurrency, AppendsAndReadsStayWholeAndOrdered) {
  LogRing log;
  constexpr int kWriters = 4;
  constexpr int kAppends = 3000;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kAppends; ++i) {
        log.append("w" + std::to_string(w) + "-" + std::to_string(i));
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) {
        const std::string text = test::log_text(log);
        // Entries "w<writer>-<index>\n" separated by one extra "\n"; each must be whole, and
        // each writer's in order.
        std::vector<int> last(kWriters, -1);
        std::size_t count = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
          const auto end = text.find('\n', pos);
          const std::string piece = text.substr(pos, end - pos);
          const auto dash = piece.find('-');
          if (end == std::string::npos || piece.size() < 4 || piece[0] != 'w' || dash != 2 ||
              piece.find_first_not_of("0123456789", 3) != std::string::npos) {
            ++bad_reads;
            break;
          }
          const int writer = piece[1] - '0';
          const int index = std::stoi(piece.substr(3));
          if (writer < 0 || writer >= kWriters || index <= last[writer]) {
            ++bad_reads;
            break;
          }
          last[writer] = index;
          ++count;
          pos = end + 1;
          if (pos < text.size() && text[pos++] != '\n') {  // the separator
            ++bad_reads;
            break;
          }
        }
        if (count > kLogCapacity) {
          ++bad_reads;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(bad_reads, 0);
  EXPECT_EQ(log.entries().size(), kLogCapacity);
}

TEST(LogRingConcurrency, ReadersArrivingTogetherShareOneJoin) {
  // Each round makes a new version of a large log (a join takes a while) and lets readers loose
  // on it together, each attempting as an answer does: one of them joins, the others are queued
  // meanwhile (never blocked on the join) and take its text at their next attempt.
  ByteBudget budget(kLogAnswerBudgetBytes);
  LogRing log(budget);
  for (std::size_t i = 0; i < kLogCapacity; ++i) log.append(std::string(kMaxLineBytes, 'j'));
  constexpr int kReaders = 4;
  for (int round = 0; round < 20; ++round) {
    log.append("round " + std::to_string(round));
    std::vector<std::shared_ptr<const std::string>> texts(kReaders);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&, r] {
        while (!go) std::this_thread::yield();
        texts[r] = test::read_log_waiting(log);
      });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    for (const auto& text : texts) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(text.get(), texts[0].get()) << "round " << round;
    }
    EXPECT_EQ(budget.in_use(), texts[0]->size());
    EXPECT_EQ(log.readers().waiting(), 0u);
  }
}

TEST(LogRingConcurrency, ProcessWideLogIsCreatedOnceForThreadsArrivingTogether) {
  std::vector<std::thread> threads;
  std::vector<LogRing*> seen(8);
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) {
        std::this_thread::yield();
      }
      seen[i] = process_log().get();
      seen[i]->append("arrival " + std::to_string(i));
      test::log_text(*seen[i]);
    });
  }
  go = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::set<LogRing*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &process_hub().log());
}

// Starts, stops, appends and reads from several threads. Every child sleeps far longer than the
// test waits, so a child that a start left untracked (and that no stop can reach) would keep its
// output reader running and fail the final wait.
TEST(HubConcurrency, OverlappingStartsAndStopsLeaveNoUntrackedChild) {
  auto log = std::make_shared<LogRing>();
  test::ReaderTracker readers;
  Hub hub(log, readers.starter());
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::atomic<int> failed_starts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        switch ((t + round) % 4) {
          case 0:
          case 1:
            if (hub.start_child(test::child_path(), "pid;sleep:300000") != "") {
              ++failed_starts;
            }
            break;
          case 2:
            EXPECT_EQ(hub.stop_child(), "");
            break;
          case 3:
            log->append("appended by " + std::to_string(t));
            test::log_text(*log);
            break;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed_starts, 0);
  const auto before_stop = readers.started();
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_FALSE(hub.has_child());
  EXPECT_TRUE(readers.wait_all_finished()) << readers.finished() << " of " << readers.started() << " readers ended";
  EXPECT_EQ(readers.started(), before_stop);
  EXPECT_GT(before_stop, 0u);
  for (const auto& line : lines_of(*log)) {
    if (line.starts_with("pid ")) {
      EXPECT_TRUE(test::ProcessWatch(test::pid_from_line(line)).ended()) << line;
    }
  }
}

// The process-wide hub, as the handlers on several HTTP workers and the waiting pool call it.
TEST(HubConcurrency, ProcessWideOperationsFromSeveralThreads) {
  test::wire_process_hub();
  Hub& hub = process_hub();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &hub] {
      for (int round = 0; round < 8; ++round) {
        switch ((t + round) % 4) {
          case 0:
            EXPECT_EQ(hub.start_child(test::child_path(), "err:concurrent\\n;sleep:300000"), "");
            break;
          case 1:
            EXPECT_EQ(hub.stop_child(), "");
            break;
          case 2:
            hub.log().append("worker " + std::to_string(t));
            break;
          case 3:
            EXPECT_EQ(hub.start_child("", ""), "program path has no file name");
            EXPECT_FALSE(test::log_text(hub.log()).empty());
            break;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_FALSE(process_hub().has_child());
}

}  // namespace
}  // namespace helper
