#include "service/hub/log_ring.h"

#include "service/base/no_destructor.h"

namespace helper {

LogRing::LogRing() : slots_(LOG_CAPACITY) {}

void LogRing::append(std::string text) {
  // Formed before the lock: the only step that can fail (allocation) leaves the ring untouched.
  text += '\n';
  // Freed after the lock is released: the oldest entry and the text of the last read.
  std::string dropped;
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
  stale.swap(joined_);
  if (count_ == LOG_CAPACITY) {
    dropped.swap(slots_[oldest_]);
    slots_[oldest_] = std::move(text);
    oldest_ = (oldest_ + 1) % LOG_CAPACITY;
  } else {
    slots_[(oldest_ + count_) % LOG_CAPACITY] = std::move(text);
    ++count_;
  }
}

void LogRing::append_copy(std::string_view text) {
  // Storage of a dropped entry is reused only while it is not much larger than needed, so that
  // one huge line does not keep its memory for the life of the log.
  constexpr std::size_t kReusedCapacity = 1024;
  const std::size_t size = text.size() + 1;
  std::string dropped;  // freed after the lock is released
  std::shared_ptr<const std::string> stale;
  const std::lock_guard lock(mutex_);
  stale.swap(joined_);
  std::string& slot = slots_[count_ == LOG_CAPACITY ? oldest_ : (oldest_ + count_) % LOG_CAPACITY];
  // Only the allocation can fail, and it leaves the slot (and the whole ring) unchanged.
  if (slot.capacity() > kReusedCapacity && slot.capacity() > 2 * size) {
    std::string smaller;
    smaller.reserve(size);
    dropped.swap(slot);
    slot.swap(smaller);
  } else {
    slot.reserve(size);
  }
  slot.assign(text);
  slot += '\n';
  if (count_ == LOG_CAPACITY) {
    oldest_ = (oldest_ + 1) % LOG_CAPACITY;
  } else {
    ++count_;
  }
}

std::string LogRing::read() const {
  std::shared_ptr<const std::string> text;
  {
    const std::lock_guard lock(mutex_);
    if (count_ == 0) {
      return {};
    }
    if (!joined_) {
      std::size_t size = count_ - 1;
      for (std::size_t i = 0; i < count_; ++i) {
        size += slots_[(oldest_ + i) % LOG_CAPACITY].size();
      }
      std::string joined;
      joined.reserve(size);
      for (std::size_t i = 0; i < count_; ++i) {
        if (i != 0) {
          joined += '\n';
        }
        joined += slots_[(oldest_ + i) % LOG_CAPACITY];
      }
      if (size > kCachedReadBytes) {
        return joined;
      }
      joined_ = std::make_shared<const std::string>(std::move(joined));
    }
    text = joined_;
  }
  return *text;  // the copy is made outside the lock
}

std::vector<std::string> LogRing::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> copy;
  copy.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    copy.push_back(slots_[(oldest_ + i) % LOG_CAPACITY]);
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
