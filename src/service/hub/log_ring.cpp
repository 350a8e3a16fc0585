#include "service/hub/log_ring.h"

#include <array>
#include <string_view>

#include "service/base/no_destructor.h"

namespace helper {
namespace {

// What an empty log reads as: shared, never charged.
const std::shared_ptr<const std::string>& empty_text() {
  static NoDestructor<std::shared_ptr<const std::string>> empty(std::make_shared<const std::string>());
  return empty.get();
}

}  // namespace

struct LogRing::Snapshot {
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  // Ends the join counted when the snapshot was taken, unless finish() did.
  ~Snapshot() {
    if (ring != nullptr) {
      const std::lock_guard lock(ring->mutex_);
      --ring->joining_;
    }
  }

  // The entries joined into `out`.
  void join_into(std::string& out) const {
    out.reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += '\n';
      out += *entries[i];
    }
  }

  const LogRing* ring = nullptr;  // set while the join is counted in ring->joining_
  std::array<std::shared_ptr<const std::string>, kLogCapacity> entries;
  std::size_t count = 0;
  std::size_t size = 0;       // of the joined text
  std::uint64_t version = 0;  // the ring's appends when it was taken
};

ByteBudget& log_answer_budget() {
  static NoDestructor<ByteBudget> budget(kLogAnswerBudgetBytes);
  return budget.get();
}

LogRing::LogRing(ByteBudget& budget) : budget_(&budget), slots_(kLogCapacity) {}

std::shared_ptr<std::string>& LogRing::next_slot() {
  return slots_[count_ == kLogCapacity ? oldest_ : (oldest_ + count_) % kLogCapacity];
}

void LogRing::commit_append() {
  ++appends_;
  if (count_ == kLogCapacity) {
    oldest_ = (oldest_ + 1) % kLogCapacity;
  } else {
    ++count_;
  }
}

void LogRing::append(std::string text) {
  // Formed before the lock: the only steps that can fail (allocations) leave the ring untouched.
  text += '\n';
  auto entry = std::make_shared<std::string>(std::move(text));
  // Freed after the lock is released: the oldest entry and the text of the last read.
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
  stale.swap(joined_);
  next_slot().swap(entry);
  commit_append();
}

void LogRing::append_copy(std::string_view text) {
  std::shared_ptr<std::string> dropped;  // freed after the lock is released
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
  append_copy_locked(text, dropped);
  stale.swap(joined_);
}

void LogRing::append_copies(std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  // Texts that later ones of the same call would push out at once never reach a slot.
  if (texts.size() > kLogCapacity) texts = texts.last(kLogCapacity);
  std::array<std::shared_ptr<std::string>, kLogCapacity> dropped;  // freed after the lock
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
  // Let go first: should an allocation fail halfway, the texts already in are not hidden behind
  // the kept text of the version before them.
  stale.swap(joined_);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    append_copy_locked(texts[i], dropped[i]);
  }
}

void LogRing::append_copy_locked(std::string_view text, std::shared_ptr<std::string>& dropped) {
  // Storage of a dropped entry is reused only while it is not much larger than needed, so that
  // one huge line does not keep its memory for the life of the log.
  constexpr std::size_t kReusedCapacity = 1024;
  const std::size_t size = text.size() + 1;
  std::shared_ptr<std::string>& slot = next_slot();
  // Only an allocation can fail, and it leaves the slot (and the whole ring) unchanged.
  const bool reusable = slot && joining_ == 0 && !(slot->capacity() > kReusedCapacity && slot->capacity() > 2 * size);
  if (reusable) {
    slot->reserve(size);
    slot->assign(text);
    *slot += '\n';
  } else {
    auto entry = std::make_shared<std::string>();
    entry->reserve(size);
    entry->assign(text);
    *entry += '\n';
    dropped.swap(slot);
    slot.swap(entry);
  }
  commit_append();
}

std::shared_ptr<const std::string> LogRing::read_shared() const {
  // Most reads find the text kept: they take its reference and nothing else, not even the
  // snapshot a join needs (a hundred references to set up and tear down).
  {
    const std::lock_guard lock(mutex_);
    if (joined_) return joined_;
  }
  return join();
}

bool LogRing::take_snapshot(Snapshot& snapshot, std::shared_ptr<const std::string>& kept,
                            std::uint64_t& version) const {
  const std::lock_guard lock(mutex_);
  version = appends_;
  if (joined_) {
    kept = joined_;
    return false;
  }
  if (count_ == 0) return false;
  snapshot.size = count_ - 1;
  for (std::size_t i = 0; i < count_; ++i) {
    snapshot.entries[i] = slots_[(oldest_ + i) % kLogCapacity];
    snapshot.size += snapshot.entries[i]->size();
  }
  snapshot.count = count_;
  snapshot.version = appends_;
  snapshot.ring = this;
  ++joining_;
  return true;
}

std::shared_ptr<const std::string> LogRing::join() const {
  // One join at a time: a read that arrives during a join waits for it and, when no append came
  // meanwhile, takes its text, so a version is joined once however many answers want it at once.
  const std::lock_guard one_join(join_mutex_);
  std::size_t needed = 0;
  std::uint64_t version = 0;
  return join_current(needed, version);
}

std::shared_ptr<const std::string> LogRing::join_current(std::size_t& needed, std::uint64_t& version) const {
  Snapshot snapshot;
  std::shared_ptr<const std::string> kept;
  if (!take_snapshot(snapshot, kept, version)) return kept ? kept : empty_text();
  // The text and its draw on the budget live and end together: the draw is given back once the
  // last answer carrying the text lets it go (the text is freed first).
  struct Joined {
    BudgetShare share;
    std::string text;
  };
  auto joined = std::make_shared<Joined>();
  joined->share = BudgetShare(*budget_);
  if (!joined->share.resize(snapshot.size)) {
    needed = snapshot.size;
    return nullptr;
  }
  snapshot.join_into(joined->text);
  std::shared_ptr<const std::string> text(joined, &joined->text);
  const std::lock_guard lock(mutex_);
  snapshot.ring = nullptr;
  --joining_;
  // Kept for the next reads unless an append came meanwhile.
  if (snapshot.version == appends_ && !joined_) joined_ = text;
  latest_ = text;
  latest_version_ = snapshot.version;
  return text;
}

std::shared_ptr<const std::string> LogRing::read_for(const std::shared_ptr<LogReader>& reader,
                                                     LogReader::Clock::time_point now, bool last) {
  if (!reader->book_) reader->book_ = readers_;
  // Given by a join while it waited.
  if (auto given = readers_->given(*reader)) return given;
  std::shared_ptr<const std::string> found;
  {
    const std::lock_guard lock(mutex_);
    if (!reader->since_) reader->since_ = appends_;
    if (joined_) {
      found = joined_;
    } else if (auto latest = latest_.lock(); latest && latest_version_ >= *reader->since_) {
      found = std::move(latest);
    } else if (count_ == 0) {
      return empty_text();
    }
  }
  if (found) return readers_->give(*reader, std::move(found));
  // A join under way makes this one wait for its text in the queue, not on its lock.
  std::unique_lock one_join(join_mutex_, std::try_to_lock);
  if (one_join.owns_lock()) {
    std::size_t needed = 0;
    std::uint64_t version = 0;
    if (auto text = join_current(needed, version)) {
      one_join.unlock();
      readers_->give_waiting(text, version);
      return readers_->give(*reader, std::move(text));
    }
    one_join.unlock();
    readers_->make_room(needed, budget_->capacity() - budget_->in_use(), now);
  }
  if (last) return readers_->stop_waiting(*reader);
  readers_->wait(*reader);
  return nullptr;
}

std::vector<std::string> LogRing::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    copy.push_back(*slots_[(oldest_ + i) % kLogCapacity]);
  }
  return copy;
}

std::shared_ptr<LogRing> process_log() {
  static NoDestructor<std::shared_ptr<LogRing>> log(std::make_shared<LogRing>());
  return log.get();
}

}  // namespace helper
