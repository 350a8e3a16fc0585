#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/hub/log_reader.h"
#include "service/hub/log_ring.h"

namespace helper {
namespace {

using Clock = LogReader::Clock;
using namespace std::chrono_literals;

// A reader whose answer the test plays: giving way is only counted.
struct TestReader final : LogReader {
  void give_way() noexcept override { ++asked; }
  int asked = 0;
};

// A log of kLogCapacity entries of 1,000 bytes, whose budget has room for two texts and a half:
// two answers holding texts of two versions leave no room for a third.
struct TightLog {
  static constexpr std::size_t kEntry = 1000;
  static constexpr std::size_t kText = kLogCapacity * (kEntry + 2) - 1;
  ByteBudget budget{2 * kText + kText / 2};
  LogRing log{budget};
  int appends = 0;

  TightLog() {
    for (std::size_t i = 0; i < kLogCapacity; ++i) append();
  }
  // Each entry differs, so that the text of each version shows which it is.
  void append() {
    std::string entry = std::to_string(++appends);
    entry.resize(kEntry, '.');
    log.append(entry);
  }
};

// An answer as the test plays it: its reader and, once given, the text it holds.
struct Answer {
  std::shared_ptr<TestReader> reader = std::make_shared<TestReader>();
  std::shared_ptr<const std::string> text;

  // Begins the answer as the transport does once it has its text, unless told not to yet.
  bool attempt(LogRing& log, Clock::time_point now, bool last = false, bool begin = true) {
    text = log.read_for(reader, now, last);
    if (text && begin) reader->progressed(0);
    return text != nullptr;
  }
  void sent(std::size_t bytes) { reader->progressed(bytes); }
  // The answer is done: the reader and its text go.
  void finish() {
    text.reset();
    reader.reset();
  }
};

// Two answers holding the texts of two versions; then an append, so that the next read needs a
// third text for which the budget has no room.
struct TwoHeldVersions : TightLog {
  Answer first;
  Answer second;
  Clock::time_point start = Clock::now();

  TwoHeldVersions() {
    EXPECT_TRUE(first.attempt(log, start));
    append();
    EXPECT_TRUE(second.attempt(log, start));
    EXPECT_NE(first.text.get(), second.text.get());
    append();
  }
};

TEST(LogReaders, ReadersWaitingForRoomShareTheJoinThatRoomAllows) {
  TwoHeldVersions held;
  std::vector<Answer> waiting(5);
  for (Answer& answer : waiting) EXPECT_FALSE(answer.attempt(held.log, held.start));
  EXPECT_EQ(held.log.readers().waiting(), waiting.size());
  held.append();  // later lines: every waiting reader may still take a text of a newer version
  held.first.finish();
  held.second.finish();
  ASSERT_TRUE(waiting[0].attempt(held.log, held.start));
  for (Answer& answer : waiting) {
    ASSERT_TRUE(answer.attempt(held.log, held.start));
    EXPECT_EQ(answer.text.get(), waiting[0].text.get()) << "one join for every reader waiting";
  }
  EXPECT_EQ(held.budget.in_use(), TightLog::kText);
  EXPECT_TRUE(waiting[0].text->ends_with(std::to_string(held.appends) + std::string(TightLog::kEntry - 3, '.') + "\n"));
  EXPECT_EQ(held.log.readers().waiting(), 0u);
  EXPECT_EQ(held.log.readers().holding(), waiting.size());
  waiting.clear();
  EXPECT_EQ(held.log.readers().holding(), 0u);
}

TEST(LogReaders, AnAnswerHoldsEveryLineAppendedBeforeItsFirstAttempt) {
  TightLog log;
  Answer early;
  ASSERT_TRUE(early.attempt(log.log, Clock::now()));
  log.append();
  const std::string newest = "\n\n" + std::to_string(log.appends) + ".";
  // The text of the latest join is still held, but older than this reader: it gets a join.
  Answer late;
  ASSERT_TRUE(late.attempt(log.log, Clock::now()));
  EXPECT_NE(late.text.get(), early.text.get());
  EXPECT_EQ(early.text->find(newest), std::string::npos);
  EXPECT_NE(late.text->find(newest), std::string::npos);
  // Without an append, the next reader shares it.
  Answer next;
  ASSERT_TRUE(next.attempt(log.log, Clock::now()));
  EXPECT_EQ(next.text.get(), late.text.get());
  EXPECT_EQ(log.budget.in_use(), 2 * TightLog::kText);
}

// Well over the pace a holder must keep over a span.
constexpr std::size_t kPace = 2 * kLogProgressWindows * kLogMinProgressBytes;

// Who gives way when a third version finds no room: a table of what the two holders took in
// over the window before the reader looked again.
TEST(LogReaders, TheLeastProgressingHoldersOfOlderTextsGiveWay) {
  struct Case {
    const char* name;
    std::size_t first_sent;
    std::size_t second_sent;
    int first_asked;
    int second_asked;
  };
  const Case cases[] = {
      {"both stalled: one text is enough, the larger progress keeps its", 0, 1000, 1, 0},
      {"both stalled alike: one of them only", 0, 0, -1, -1},
      {"the first progresses", kPace, 0, 0, 1},
      {"the second progresses", 0, kPace, 1, 0},
      {"both progress: nobody gives way, the reader waits", kPace, (kLogProgressWindows + 2) * kLogMinProgressBytes, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHeldVersions held;
    Answer reader;
    ASSERT_FALSE(reader.attempt(held.log, held.start));
    EXPECT_EQ(held.first.reader->asked + held.second.reader->asked, 0) << "nobody is judged before a window";
    held.first.sent(c.first_sent);
    held.second.sent(c.second_sent);
    // A window is not enough: a holder is judged over the whole span.
    ASSERT_FALSE(reader.attempt(held.log, held.start + kLogProgressWindow + 50ms));
    EXPECT_EQ(held.first.reader->asked + held.second.reader->asked, 0) << "judged slow within one window";
    const Clock::time_point judged = held.start + kLogProgressSpan + 100ms;
    ASSERT_FALSE(reader.attempt(held.log, judged));
    if (c.first_asked >= 0) {
      EXPECT_EQ(held.first.reader->asked, c.first_asked);
      EXPECT_EQ(held.second.reader->asked, c.second_asked);
    } else {
      EXPECT_EQ(held.first.reader->asked + held.second.reader->asked, 1);
    }
    // Asked once: looking again while the text is on its way out asks nobody more.
    const int asked = held.first.reader->asked + held.second.reader->asked;
    ASSERT_FALSE(reader.attempt(held.log, judged + 2 * kLogRoomRetry));
    EXPECT_EQ(held.first.reader->asked + held.second.reader->asked, asked);
    if (asked == 0) {
      // Waited its time: the last attempt is refused, and leaves nothing queued.
      ASSERT_FALSE(reader.attempt(held.log, judged + kLogRoomWait, true));
      EXPECT_EQ(held.log.readers().waiting(), 0u);
      continue;
    }
    // The connection closed: the answer lets its text go, and the reader gets the newest log.
    (held.first.reader->asked != 0 ? held.first : held.second).finish();
    ASSERT_TRUE(reader.attempt(held.log, judged + 3 * kLogRoomRetry));
    EXPECT_NE(reader.text->find("\n\n" + std::to_string(held.appends) + "."), std::string::npos);
    EXPECT_LE(held.budget.in_use(), held.budget.capacity());
  }
}

// Holders judged for the first time long after they got their texts (nobody needed room meanwhile)
// are held to the same pace over all that time: what they took in at first does not keep them.
TEST(LogReaders, HoldersLongUnjudgedAreJudgedOnTheirWholeTime) {
  TwoHeldVersions held;
  held.first.sent(4 * kLogMinProgressBytes);  // what the socket's buffers took at once
  held.second.sent(4 * kLogMinProgressBytes);
  Answer reader;
  ASSERT_FALSE(reader.attempt(held.log, held.start + 20 * kLogProgressWindow));
  EXPECT_EQ(held.first.reader->asked + held.second.reader->asked, 1) << "asked at the first look";
}

// The time between a holder's text being given and its answer beginning is the service's own
// (its connection's turn to run): the holder is judged from when its answer begins, however late.
TEST(LogReaders, AHolderIsJudgedFromWhenItsAnswerBegins) {
  TightLog log;
  const Clock::time_point start = Clock::now();
  Answer first;
  Answer second;
  ASSERT_TRUE(first.attempt(log.log, start, false, /*begin=*/false));
  log.append();
  ASSERT_TRUE(second.attempt(log.log, start, false, /*begin=*/false));
  log.append();
  Answer reader;
  ASSERT_FALSE(reader.attempt(log.log, start));
  const Clock::time_point begun = start + 4 * kLogProgressSpan;
  ASSERT_FALSE(reader.attempt(log.log, begun));
  EXPECT_EQ(first.reader->asked + second.reader->asked, 0) << "judged before its answer began";
  first.sent(0);
  second.sent(0);
  // Begun, and taking in nothing: slow once it has been under way for the whole span.
  for (int i = 1;; ++i) {
    const auto later = i * (kLogProgressWindow + 50ms);
    ASSERT_FALSE(reader.attempt(log.log, begun + later));
    if (later >= kLogProgressSpan) {
      EXPECT_EQ(first.reader->asked + second.reader->asked, 1) << "kept its text " << i << " windows after it began";
      break;
    }
    ASSERT_EQ(first.reader->asked + second.reader->asked, 0) << "gave way " << i << " windows after it began";
  }
}

// Ending some holders of a text that another still takes in frees nothing: none of them is asked,
// until every holder of a text has stopped.
TEST(LogReaders, HoldersOfATextThatStillMovesKeepIt) {
  TightLog log;
  const Clock::time_point start = Clock::now();
  Answer slow_of_first;
  Answer fast_of_first;
  Answer second;
  ASSERT_TRUE(slow_of_first.attempt(log.log, start));
  ASSERT_TRUE(fast_of_first.attempt(log.log, start));
  EXPECT_EQ(slow_of_first.text.get(), fast_of_first.text.get());
  log.append();
  ASSERT_TRUE(second.attempt(log.log, start));
  log.append();
  Answer reader;
  ASSERT_FALSE(reader.attempt(log.log, start));
  fast_of_first.sent(kPace);
  second.sent(4 * kPace);  // well over the pace, then it stops
  const Clock::time_point judged = start + kLogProgressSpan + 50ms;
  ASSERT_FALSE(reader.attempt(log.log, judged));
  EXPECT_EQ(slow_of_first.reader->asked + fast_of_first.reader->asked + second.reader->asked, 0);
  // The second stops, the first text still moves. While the span still holds what the second took
  // in before, it keeps its text; once its newer windows span it alone, it gives way.
  for (int i = 1;; ++i) {
    fast_of_first.sent(static_cast<std::size_t>(1 + i) * kPace);
    const auto later = i * (kLogProgressWindow + 50ms);
    ASSERT_FALSE(reader.attempt(log.log, judged + later));
    EXPECT_EQ(slow_of_first.reader->asked + fast_of_first.reader->asked, 0);
    if (later >= kLogProgressSpan) {
      EXPECT_EQ(second.reader->asked, 1) << "still holds its text " << i << " windows after it stopped";
      break;
    }
    ASSERT_EQ(second.reader->asked, 0) << "gave way " << i << " windows after it stopped";
  }
}

// A holder whose last reference drops on its own thread while a reader on another thread needs
// room: its answer's parts (here `parts`, as a connection's executor and close) are destroyed
// before the reader leaves the book. The book must never ask such a reader to give way. The two
// threads meet inside the dying reader's destructor, after its parts are gone.
TEST(LogReadersConcurrency, AHolderBeingDestroyedIsNeverAskedToGiveWay) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    bool dying = false;
    bool judged = false;
  };
  struct DyingReader final : LogReader {
    // Destroyed after `parts`: waits there for the other thread's look at the book.
    struct Pause {
      Meeting* meeting = nullptr;
      ~Pause() {
        std::unique_lock lock(meeting->mutex);
        meeting->dying = true;
        meeting->changed.notify_all();
        meeting->changed.wait_for(lock, 5s, [&] { return meeting->judged; });
      }
    };
    explicit DyingReader(Meeting& m) { pause.meeting = &m; }
    void give_way() noexcept override { ++*parts; }  // what a freed executor would be
    Pause pause;
    std::unique_ptr<int> parts = std::make_unique<int>(0);
  };

  Meeting meeting;
  TightLog log;
  const Clock::time_point start = Clock::now();
  auto dying = std::make_shared<DyingReader>(meeting);
  ASSERT_NE(log.log.read_for(dying, start, false), nullptr);
  log.append();
  Answer second;
  ASSERT_TRUE(second.attempt(log.log, start));
  log.append();
  Answer waiting;
  ASSERT_FALSE(waiting.attempt(log.log, start)) << "two versions held: no room for a third";
  second.sent(10 * kLogMinProgressBytes);  // only the dying reader is slow

  std::thread owner([&dying] { dying.reset(); });
  {
    std::unique_lock lock(meeting.mutex);
    ASSERT_TRUE(meeting.changed.wait_for(lock, 5s, [&] { return meeting.dying; }));
  }
  EXPECT_FALSE(waiting.attempt(log.log, start + kLogProgressWindow + 200ms));
  {
    const std::lock_guard lock(meeting.mutex);
    meeting.judged = true;
    meeting.changed.notify_all();
  }
  owner.join();
  EXPECT_EQ(second.reader->asked, 0) << "the dying reader's text is on its way out";
  // Its text went with it: the waiting reader gets the newest log.
  ASSERT_TRUE(waiting.attempt(log.log, start + kLogProgressWindow + 250ms));
  EXPECT_NE(waiting.text->find("\n\n" + std::to_string(log.appends) + "."), std::string::npos);
}

// Readers on several threads while another appends without pause: each answer is a whole log of a
// version no older than the one its reader first saw, and once all are done the budget and the
// book are empty again.
TEST(LogReadersConcurrency, ReadersEachGetAWholeLogNoOlderThanTheirRequest) {
  TightLog log;
  std::atomic<int> appended{log.appends};
  std::atomic<bool> reading{true};
  std::thread writer([&] {
    while (reading.load()) {
      log.append();
      appended.store(log.appends);
    }
  });
  std::atomic<int> answers{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const int before = appended.load();
        Answer answer;
        const Clock::time_point first = Clock::now();
        while (!answer.attempt(log.log, Clock::now())) {
          ASSERT_LT(Clock::now() - first, 10s) << "no room came";
          std::this_thread::sleep_for(kLogRoomRetry);
        }
        ASSERT_EQ(answer.text->size(), TightLog::kText);
        const std::size_t last = answer.text->rfind("\n\n") + 2;
        EXPECT_GE(std::stoi(answer.text->substr(last)), before);
        ++answers;
      }
    });
  }
  for (std::thread& t : readers) t.join();
  reading = false;
  writer.join();
  EXPECT_EQ(answers.load(), 200);
  EXPECT_EQ(log.log.readers().waiting(), 0u);
  EXPECT_EQ(log.log.readers().holding(), 0u);
  log.append();  // the log lets go of its own text
  EXPECT_EQ(log.budget.in_use(), 0u);
}

}  // namespace
}  // namespace helper
