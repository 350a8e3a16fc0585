#include "service/hub/log_ring.h"

#include <array>
#include <string_view>

#include "service/base/no_destructor.h"

namespace helper {

LogRing::LogRing() : slots_(LOG_CAPACITY) {}

std::shared_ptr<std::string>& LogRing::next_slot() {
  return slots_[count_ == LOG_CAPACITY ? oldest_ : (oldest_ + count_) % LOG_CAPACITY];
}

void LogRing::commit_append() {
  ++appends_;
  if (count_ == LOG_CAPACITY) {
    oldest_ = (oldest_ + 1) % LOG_CAPACITY;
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
  // Storage of a dropped entry is reused only while it is not much larger than needed, so that
  // one huge line does not keep its memory for the life of the log.
  constexpr std::size_t kReusedCapacity = 1024;
  const std::size_t size = text.size() + 1;
  std::shared_ptr<std::string> dropped;  // freed after the lock is released
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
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
  stale.swap(joined_);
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

std::shared_ptr<const std::string> LogRing::join() const {
  static NoDestructor<std::shared_ptr<const std::string>> empty(std::make_shared<const std::string>());
  std::array<std::shared_ptr<const std::string>, LOG_CAPACITY> snapshot;
  std::size_t count = 0;
  std::uint64_t version = 0;
  {
    const std::lock_guard lock(mutex_);
    if (joined_) return joined_;  // another read kept one meanwhile
    if (count_ == 0) return empty.get();
    // Only references are taken under the lock; the bytes are copied after it is released, so
    // appends (a child's output reader) never wait for a join.
    for (std::size_t i = 0; i < count_; ++i) {
      snapshot[i] = slots_[(oldest_ + i) % LOG_CAPACITY];
    }
    count = count_;
    version = appends_;
    ++joining_;
  }
  std::size_t size = count - 1;
  for (std::size_t i = 0; i < count; ++i) size += snapshot[i]->size();
  std::shared_ptr<std::string> joined;
  try {
    joined = std::make_shared<std::string>();
    joined->reserve(size);
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) *joined += '\n';
      *joined += *snapshot[i];
    }
  } catch (...) {
    const std::lock_guard lock(mutex_);
    --joining_;
    throw;
  }
  const std::lock_guard lock(mutex_);
  --joining_;
  // Kept for the next reads only if no append came meanwhile and no other read kept one first.
  if (size <= kCachedReadBytes && version == appends_ && !joined_) joined_ = joined;
  return joined;
}

std::vector<std::string> LogRing::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    copy.push_back(*slots_[(oldest_ + i) % LOG_CAPACITY]);
  }
  return copy;
}

std::shared_ptr<LogRing> process_log() {
  static NoDestructor<std::shared_ptr<LogRing>> log(std::make_shared<LogRing>());
  return log.get();
}

void append_log(std::string text) { process_log()->append(std::move(text)); }

std::string read_logs() { return process_log()->read(); }

}  // namespace helper
