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
  std::uint64_t version = 0;
  std::shared_ptr<const std::string> current;
  std::shared_ptr<const std::string> latest;
  std::uint64_t latest_version = 0;
  bool empty = false;
  {
    const std::lock_guard lock(mutex_);
    version = appends_;
    current = joined_;
    if (!current) {
      latest = latest_.lock();
      latest_version = latest_version_;
      empty = count_ == 0;
    }
  }
  const LogReaders::Seated seated = readers_->seat(reader, version);
  if (seated.given) return seated.given;  // given by a join while it waited
  // The current version's text is new enough for anyone seated by now; the latest join's, for
  // those seated no later than its version.
  if (!current && latest && latest_version >= seated.since) current = std::move(latest);
  if (current) return readers_->give(reader, std::move(current), now);
  if (empty) return empty_text();
  // A join under way makes this one wait for its text in the queue, not on its lock.
  std::unique_lock one_join(join_mutex_, std::try_to_lock);
  if (one_join.owns_lock()) {
    std::size_t needed = 0;
    if (auto text = join_current(needed, version)) {
      one_join.unlock();
      readers_->give_waiting(text, version, now);
      return readers_->give(reader, std::move(text), now);
    }
    one_join.unlock();
    readers_->make_room(needed, budget_->capacity() - budget_->in_use(), now);
  }
  if (last) return readers_->stop_waiting(reader);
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
