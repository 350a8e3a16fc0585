#pragma once
// The bounded log: the child's standard-error lines and the launch failures, newest last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/byte_budget.h"
#include "service/hub/line_splitter.h"
#include "service/hub/log_reader.h"

namespace helper {

// Entries kept; an append to a full log drops the oldest.
inline constexpr std::size_t kLogCapacity = 100;

// The largest text a log of children's lines reads as: every entry a cut piece of a line and its
// line feed, with the empty lines between entries.
inline constexpr std::size_t kLogMaxTextBytes = kLogCapacity * (kMaxLineBytes + 1) + (kLogCapacity - 1);

// What the joined texts of the log may hold together beyond the current one: older versions that
// answers still being sent keep alive after an append (a peer that reads slowly keeps its answer
// up to the write deadline).
inline constexpr std::size_t kLogAnswerAllowanceBytes = std::size_t{8} * 1024 * 1024;

// The bytes of joined texts alive at once, over all answers of all connections: a full log's text
// and the allowance. A read that would need a new join past it is refused.
inline constexpr std::size_t kLogAnswerBudgetBytes = kLogMaxTextBytes + kLogAnswerAllowanceBytes;

// The process-wide budget of joined texts, built on first use, never destroyed.
ByteBudget& log_answer_budget();

// A circular buffer of kLogCapacity entries behind one lock. Its slots are allocated once, when it
// is built, and never grow; entries leave only by being pushed out, never by a read. The texts its
// reads join draw from a budget (log_answer_budget() unless another is given), for as long as
// anyone holds them.
class LogRing {
 public:
  LogRing() : LogRing(log_answer_budget()) {}
  explicit LogRing(ByteBudget& budget);
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Adds `text` followed by one "\n" as the newest entry.
  void append(std::string text);

  // Adds each of `texts` (which the caller keeps) as append does, in order, under one lock: a
  // reader sees all of them or none. Only the last kLogCapacity can stay in the log; the others
  // are not copied at all. A full log copies a text into the storage of the entry it drops, so
  // that a steady stream of lines allocates nothing.
  void append_copies(std::span<const std::string_view> texts);

  // What an answer's reader gets at one attempt: the log's entries, oldest first, joined with "\n"
  // (so consecutive texts are separated by an empty line and a non-empty result ends in one
  // "\n"; "" when empty), of a version no older than the one the log had at the reader's first
  // attempt, so that it holds every entry appended before. The
  // text of the current version when there is one; else the text of the latest join when that is
  // new enough and still held; else a new join, whose text every queued reader that may take it
  // gets too. Null when the budget has no room for the join (or another join is under way): the
  // reader is queued (unless `last`), the answers holding older texts that make the least progress
  // are asked to give way (see LogReaders::make_room), and the reader tries again after a short
  // pause. It never waits for another thread: a join under way queues the reader instead. Each
  // version (what the log holds between two appends) is joined once, whatever its size, and its
  // text is shared by every answer that carries it; it counts against the budget until its last
  // holder lets it go.
  std::shared_ptr<const std::string> read_for(const std::shared_ptr<LogReader>& reader,
                                              LogReader::Clock::time_point now, bool last);

  // The readers of this log (for tests).
  const LogReaders& readers() const { return *readers_; }

  // The entries as stored (each ending in "\n"), oldest first.
  std::vector<std::string> entries() const;

 private:
  // The slot the next entry goes to (the oldest one's when the log is full).
  std::shared_ptr<std::string>& next_slot();
  void commit_append();
  // The work for one text of append_copies, once the lock is held; a slot's old storage that is not reused goes to
  // `dropped`, to be freed after the lock is released.
  void append_copy_locked(std::string_view text, std::shared_ptr<std::string>& dropped);
  // The entries of one version, taken under the lock; their bytes are copied after it is released,
  // so that appends (a child's output reader) never wait for a join.
  struct Snapshot;
  // Takes the snapshot; false, with nothing taken, when the log is empty or a text of the current
  // version is kept, which it stores in `kept`. `version`: the version either way.
  bool take_snapshot(Snapshot& snapshot, std::shared_ptr<const std::string>& kept, std::uint64_t& version) const;
  // With join_mutex_ held: the text of the current version, kept or joined now within the budget,
  // and its version; null when the budget lacks room, with the bytes the text needs in `needed`.
  std::shared_ptr<const std::string> join_current(std::size_t& needed, std::uint64_t& version) const;

  ByteBudget* budget_;  // what the joined texts draw from
  // Held by the read that joins: one join at a time, so that readers that arrive meanwhile are
  // queued for its text instead of joining a copy of their own. Only ever tried, never waited
  // for; taken before mutex_.
  mutable std::mutex join_mutex_;
  mutable std::mutex mutex_;
  // kLogCapacity slots, never resized; null until first used. An entry is shared with the reads
  // that are joining it outside the lock; its text never changes while one of them may look.
  std::vector<std::shared_ptr<std::string>> slots_;
  // The text of the current version, kept until the next append: a log that is read more often
  // than it changes is joined once, and a read holds the lock only to take this reference.
  mutable std::shared_ptr<const std::string> joined_;
  // The text of the latest join and its version, while answers hold it: readers that arrived no
  // later than that version take it even after appends, instead of a join of their own.
  mutable std::weak_ptr<const std::string> latest_;
  mutable std::uint64_t latest_version_ = 0;
  // The answers that wait for a text or hold one.
  std::shared_ptr<LogReaders> readers_ = std::make_shared<LogReaders>();
  // Reads joining a snapshot of the entries outside the lock. While there is one, an append
  // never writes into the storage of an old entry; it gives the slot a new text instead.
  mutable std::size_t joining_ = 0;
  std::uint64_t appends_ = 0;  // tells a finished join whether the log changed meanwhile
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

// The process-wide log, built exactly once, on first use, even when several threads arrive
// together; never destroyed (output readers may append while the process ends). Lock order:
// the child slot's lock is taken before the log's, never the other way round.
std::shared_ptr<LogRing> process_log();

}  // namespace helper
