#include "service/hub/log_reader.h"

#include <algorithm>
#include <utility>

namespace helper {
namespace {

void remove_reader(std::vector<LogReader*>& readers, const LogReader* reader) {
  const auto it = std::find(readers.begin(), readers.end(), reader);
  if (it != readers.end()) {
    *it = readers.back();
    readers.pop_back();
  }
}

}  // namespace

LogReader::~LogReader() {
  // Out of the book before its text goes (the members after this body), so that the book never
  // counts a text as held by a reader that has let it go.
  if (book_) book_->forget(*this);
}

bool LogReader::asked_to_give_way() const {
  if (!book_) return false;
  const std::lock_guard lock(book_->mutex_);
  return giving_way_;
}

void LogReaders::wait(LogReader& reader) {
  const std::lock_guard lock(mutex_);
  if (reader.waiting_ || reader.text_) return;
  waiting_.push_back(&reader);
  reader.waiting_ = true;
}

std::shared_ptr<const std::string> LogReaders::stop_waiting(LogReader& reader) {
  const std::lock_guard lock(mutex_);
  if (reader.waiting_) {
    remove_reader(waiting_, &reader);
    reader.waiting_ = false;
  }
  return reader.text_ ? reader.shared_text() : nullptr;
}

std::shared_ptr<const std::string> LogReaders::given(const LogReader& reader) const {
  const std::lock_guard lock(mutex_);
  return reader.text_ ? reader.shared_text() : nullptr;
}

void LogReaders::hold(LogReader& reader, std::shared_ptr<const std::string> text) {
  if (reader.waiting_) {
    remove_reader(waiting_, &reader);
    reader.waiting_ = false;
  }
  if (!reader.text_) holding_.push_back(&reader);
  reader.text_ = std::move(text);
  // Judged from now on: what went out before belongs to no text of the log.
  reader.mark_ = reader.sent_.load(std::memory_order_relaxed);
  reader.marked_ = Clock::now();
  reader.moved_ = 0;
  reader.slow_ = false;
}

std::shared_ptr<const std::string> LogReaders::give(LogReader& reader, std::shared_ptr<const std::string> text) {
  const std::lock_guard lock(mutex_);
  holding_.reserve(holding_.size() + 1);  // the only step that can fail, before anything changes
  hold(reader, std::move(text));
  return reader.shared_text();
}

void LogReaders::give_waiting(const std::shared_ptr<const std::string>& text, std::uint64_t version) {
  const std::lock_guard lock(mutex_);
  holding_.reserve(holding_.size() + waiting_.size());
  std::vector<LogReader*> served;
  for (LogReader* reader : waiting_) {
    if (reader->since_.value_or(0) <= version) served.push_back(reader);
  }
  for (LogReader* reader : served) hold(*reader, text);
}

void LogReaders::forget(LogReader& reader) noexcept {
  const std::lock_guard lock(mutex_);
  if (reader.waiting_) remove_reader(waiting_, &reader);
  if (reader.text_) remove_reader(holding_, &reader);
  reader.waiting_ = false;
}

void LogReaders::judge(Clock::time_point now) {
  for (LogReader* reader : holding_) {
    const Clock::duration window = now - reader->marked_;
    if (window < kLogProgressWindow) continue;
    const std::size_t sent = reader->sent_.load(std::memory_order_relaxed);
    reader->moved_ = sent > reader->mark_ ? sent - reader->mark_ : 0;
    // At the pace of kLogMinProgressBytes a window: a holder judged after a long time unjudged
    // (nobody needed room meanwhile) must have taken in that much more.
    const double windows = std::chrono::duration<double>(window) / kLogProgressWindow;
    reader->slow_ = static_cast<double>(reader->moved_) < windows * static_cast<double>(kLogMinProgressBytes);
    reader->mark_ = sent;
    reader->marked_ = now;
  }
}

std::size_t LogReaders::make_room(std::size_t needed, std::size_t room, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  // Every waiting reader asks at each of its attempts: once per pause is enough.
  if (now - judged_ < kLogRoomRetry) return 0;
  judged_ = now;
  judge(now);
  if (needed <= room) return 0;

  // The holders of each text together.
  struct Text {
    const std::string* text;
    std::size_t size;
    std::size_t moved = 0;  // by all its holders over their last windows
    bool slow = true;       // every holder slow or giving way already
    bool going = true;      // every holder giving way already: freed soon
  };
  std::vector<Text> texts;
  for (const LogReader* reader : holding_) {
    const std::string* text = reader->text_.get();
    auto it = std::find_if(texts.begin(), texts.end(), [&](const Text& t) { return t.text == text; });
    if (it == texts.end()) it = texts.insert(texts.end(), Text{text, text->size()});
    it->moved += reader->moved_;
    it->slow = it->slow && (reader->slow_ || reader->giving_way_);
    it->going = it->going && reader->giving_way_;
  }
  std::size_t freeing = 0;
  for (const Text& t : texts) {
    if (t.going) freeing += t.size;
  }
  const std::size_t lack = needed - room;
  std::vector<Text> chosen;
  for (const Text& t : texts) {
    if (t.slow && !t.going) chosen.push_back(t);
  }
  // The least progress first; of two alike, the larger text, which frees more.
  std::sort(chosen.begin(), chosen.end(),
            [](const Text& a, const Text& b) { return a.moved != b.moved ? a.moved < b.moved : a.size > b.size; });
  std::size_t asked = 0;
  for (const Text& t : chosen) {
    if (freeing >= lack) break;
    for (LogReader* reader : holding_) {
      if (reader->text_.get() != t.text || reader->giving_way_) continue;
      reader->giving_way_ = true;
      reader->give_way();
      ++asked;
    }
    freeing += t.size;
  }
  return asked;
}

std::size_t LogReaders::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

std::size_t LogReaders::holding() const {
  const std::lock_guard lock(mutex_);
  return holding_.size();
}

}  // namespace helper
