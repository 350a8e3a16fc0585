#include "service/hub/log_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace helper {

LogReader::~LogReader() {
  // The book never calls a reader whose owners have let it go, so the parts of it destroyed
  // before this body are never reached through the book; this part (its count) lives until the
  // book has let go of the seat.
  if (book_) book_->forget(*this);
}

LogReaders::Seat* LogReaders::find(const LogReader& reader) {
  const auto it = seats_.find(&reader);
  return it == seats_.end() ? nullptr : &it->second;
}

LogReaders::Seated LogReaders::seat(const std::shared_ptr<LogReader>& reader, std::uint64_t version) {
  const std::lock_guard lock(mutex_);
  if (!reader->book_) {
    // Made before the reader points here, so that a failure leaves it out of the book entirely.
    Seat seat;
    seat.reader = reader;
    seat.since = version;
    seats_.emplace(reader.get(), std::move(seat));
    reader->book_ = shared_from_this();
    return {version, nullptr};
  }
  const Seat* seat = find(*reader);
  if (seat == nullptr) return {version, nullptr};  // seated by another log: not ours to judge
  return {seat->since, seat->text ? std::shared_ptr<const std::string>(reader, seat->text.get()) : nullptr};
}

void LogReaders::wait(const LogReader& reader) {
  const std::lock_guard lock(mutex_);
  if (Seat* seat = find(reader); seat != nullptr && !seat->text) seat->waiting = true;
}

std::shared_ptr<const std::string> LogReaders::stop_waiting(const std::shared_ptr<LogReader>& reader) {
  const std::lock_guard lock(mutex_);
  Seat* seat = find(*reader);
  if (seat == nullptr) return nullptr;
  seat->waiting = false;
  return seat->text ? std::shared_ptr<const std::string>(reader, seat->text.get()) : nullptr;
}

void LogReaders::hold(const LogReader& reader, Seat& seat, std::shared_ptr<const std::string> text,
                      Clock::time_point now) {
  seat.waiting = false;
  seat.text = std::move(text);
  // Judged from now on (from when its answer begins, should that be later): what went out before
  // belongs to no text of the log.
  seat.mark = reader.begun() ? reader.sent() : 0;
  seat.marked = now;
  seat.moved = 0;
  seat.slow = false;
  seat.windows = {};
}

std::shared_ptr<const std::string> LogReaders::give(const std::shared_ptr<LogReader>& reader,
                                                    std::shared_ptr<const std::string> text, Clock::time_point now) {
  std::shared_ptr<const std::string> before;  // let go after the lock is released
  const std::lock_guard lock(mutex_);
  Seat* seat = find(*reader);
  if (seat == nullptr) return text;  // not seated here: nothing to hold it for
  before = seat->text;
  hold(*reader, *seat, std::move(text), now);
  return std::shared_ptr<const std::string>(reader, seat->text.get());
}

void LogReaders::give_waiting(const std::shared_ptr<const std::string>& text, std::uint64_t version,
                              Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  for (auto& [reader, seat] : seats_) {
    if (seat.waiting && seat.since <= version) hold(*reader, seat, text, now);
  }
}

void LogReaders::forget(const LogReader& reader) noexcept {
  std::shared_ptr<const std::string> text;  // freed after the lock is released
  const std::lock_guard lock(mutex_);
  if (const auto it = seats_.find(&reader); it != seats_.end()) {
    text = std::move(it->second.text);
    seats_.erase(it);
  }
}

void LogReaders::judge(Clock::time_point now) {
  for (auto& [reader, seat] : seats_) {
    if (!seat.text) continue;
    // The LogReader part of every seated reader lives until it has left its seat, which takes
    // this lock: its count can be read here even while the rest of it is being destroyed.
    if (!reader->begun()) {
      // The service has not picked its text up yet: its time starts when it does.
      seat.marked = now;
      continue;
    }
    const Clock::duration window = now - seat.marked;
    if (window < kLogProgressWindow) continue;
    const std::size_t sent = reader->sent();
    seat.newest = (seat.newest + 1) % seat.windows.size();
    seat.windows[seat.newest] = {sent > seat.mark ? sent - seat.mark : 0, window};
    seat.mark = sent;
    seat.marked = now;
    // Over the newest windows that span kLogProgressSpan together: a pause of the client's own
    // that empties a few of them is no slowness.
    Clock::duration span{};
    seat.moved = 0;
    for (std::size_t i = 0; i < seat.windows.size() && span < kLogProgressSpan; ++i) {
      const Seat::Window& w = seat.windows[(seat.newest + seat.windows.size() - i) % seat.windows.size()];
      span += w.length;
      seat.moved += w.moved;
    }
    // At the pace of kLogMinProgressBytes a window: a holder judged after a long time unjudged
    // (nobody needed room meanwhile) must have taken in that much more.
    const double windows = std::chrono::duration<double>(span) / kLogProgressWindow;
    seat.slow = span >= kLogProgressSpan &&
                static_cast<double>(seat.moved) < windows * static_cast<double>(kLogMinProgressBytes);
  }
}

std::size_t LogReaders::make_room(std::size_t needed, std::size_t room, Clock::time_point now) {
  // The holders asked, called once the lock is released. Should one of these references be the
  // last, the reader is destroyed here, after the lock: its destructor takes it.
  std::vector<std::shared_ptr<LogReader>> asked;
  {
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
      bool slow = true;       // every holder slow or going already
      bool going = true;      // every holder giving way or let go by its owners: freed soon
    };
    std::vector<Text> texts;
    for (const auto& [reader, seat] : seats_) {
      if (!seat.text) continue;
      const bool going = seat.giving_way || seat.reader.expired();
      const std::string* text = seat.text.get();
      auto it = std::find_if(texts.begin(), texts.end(), [&](const Text& t) { return t.text == text; });
      if (it == texts.end()) it = texts.insert(texts.end(), Text{text, text->size()});
      it->moved += seat.moved;
      it->slow = it->slow && (seat.slow || going);
      it->going = it->going && going;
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
    for (const Text& t : chosen) {
      if (freeing >= lack) break;
      for (auto& [reader, seat] : seats_) {
        if (seat.text.get() != t.text || seat.giving_way) continue;
        seat.giving_way = true;
        if (auto held = seat.reader.lock()) asked.push_back(std::move(held));
      }
      freeing += t.size;
    }
  }
  for (const std::shared_ptr<LogReader>& reader : asked) reader->give_way();
  return asked.size();
}

std::size_t LogReaders::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seats_.begin(), seats_.end(), [](const auto& entry) { return entry.second.waiting; }));
}

std::size_t LogReaders::holding() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seats_.begin(), seats_.end(), [](const auto& entry) { return entry.second.text != nullptr; }));
}

}  // namespace helper
