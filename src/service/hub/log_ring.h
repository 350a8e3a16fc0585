#pragma once
// The bounded log: the child's standard-error lines and the launch failures, newest last.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace helper {

// Entries kept; an append to a full log drops the oldest.
inline constexpr std::size_t LOG_CAPACITY = 100;

// The largest read text that the log keeps for the next read.
inline constexpr std::size_t kCachedReadBytes = std::size_t{64} * 1024;

// A circular buffer of LOG_CAPACITY entries behind one lock. Its slots are allocated once, when it
// is built, and never grow; entries leave only by being pushed out, never by a read.
class LogRing {
 public:
  LogRing();
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Adds `text` followed by one "\n" as the newest entry.
  void append(std::string text);

  // The same for a text the caller keeps. A full log copies it into the storage of the entry it
  // drops, so that a steady stream of lines allocates nothing.
  void append_copy(std::string_view text);

  // All entries, oldest first, joined with "\n" (so consecutive texts are separated by an empty
  // line and a non-empty result ends in one "\n"); "" when empty. Never null. Until the next
  // append every read returns the same text, shared, so answers carry it without a copy each.
  std::shared_ptr<const std::string> read_shared() const;

  // The same text as a copy of its own.
  std::string read() const { return *read_shared(); }

  // The entries as stored (each ending in "\n"), oldest first.
  std::vector<std::string> entries() const;

 private:
  // The slot the next entry goes to (the oldest one's when the log is full).
  std::shared_ptr<std::string>& next_slot();
  void commit_append();
  // read_shared when no joined text is kept: joins the entries and keeps the result.
  std::shared_ptr<const std::string> join() const;

  mutable std::mutex mutex_;
  // LOG_CAPACITY slots, never resized; null until first used. An entry is shared with the reads
  // that are joining it outside the lock; its text never changes while one of them may look.
  std::vector<std::shared_ptr<std::string>> slots_;
  // The text of the last read, kept until the next append: a log that is read more often than it
  // changes is joined once, and a read holds the lock only to take this reference. Kept only for
  // logs of at most kCachedReadBytes, so that it never doubles the memory of a huge log.
  mutable std::shared_ptr<const std::string> joined_;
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

// append / read on the process-wide log.
void append_log(std::string text);
std::string read_logs();

}  // namespace helper
