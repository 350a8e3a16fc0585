#pragma once
// The answers that read the log, as the log sees them: a reader waiting for a text, or holding
// one while its answer is being sent, and the book of all of them that decides who gives way when
// a newer version of the log needs room in the budget of joined texts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helper {

// How long a read that finds no room for a new text waits for it before it is refused, and how
// often it looks again meanwhile (the transport's pause between attempts).
inline constexpr std::chrono::milliseconds kLogRoomWait{2000};
inline constexpr std::chrono::milliseconds kLogRoomRetry{10};
// An answer that takes in less than kLogMinProgressBytes of its text per kLogProgressWindow (32 KiB
// a second) makes too little progress to keep its text while a newer version needs the room: at
// that pace a full log's text takes minutes.
inline constexpr std::chrono::milliseconds kLogProgressWindow{500};
inline constexpr std::size_t kLogMinProgressBytes = std::size_t{16} * 1024;

class LogReaders;

// One GET /logs answer, from its first attempt at the log until the answer is done with its text.
// The transport makes one per answer (a subclass that can reach the answer's connection), tells
// it how far the answer has gone, and lets it go once the answer is sent or dropped.
class LogReader : public std::enable_shared_from_this<LogReader> {
 public:
  using Clock = std::chrono::steady_clock;

  LogReader() = default;
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  virtual ~LogReader();

  // Ends the answer: its connection closes, so that the text it holds is let go. Called from any
  // thread while the reader is alive, at most once; it must not block or throw.
  virtual void give_way() noexcept = 0;

  // The bytes of the answer sent so far (the transport's count; only its growth matters).
  void progressed(std::size_t bytes) noexcept { sent_.store(bytes, std::memory_order_relaxed); }

  // Whether it has been asked to give way (for tests).
  bool asked_to_give_way() const;

 private:
  friend class LogReaders;
  friend class LogRing;

  std::atomic<std::size_t> sent_{0};
  // The rest is the book's, touched under its lock.
  std::shared_ptr<LogReaders> book_;         // set at the first attempt
  std::optional<std::uint64_t> since_;       // the log's appends when it first tried
  std::shared_ptr<const std::string> text_;  // the text given to it
  bool waiting_ = false;                     // queued for a text
  std::size_t mark_ = 0;                     // sent_ when last judged (or 0 when given)
  Clock::time_point marked_{};               // when that was
  std::size_t moved_ = 0;                    // bytes it took in over the last window judged
  bool slow_ = false;                        // took in too little over that window
  bool giving_way_ = false;                  // asked to give way

  // The text it holds, shared: the pointer keeps the reader alive, and with it its place in the
  // book. Taken under the book's lock, once a text was given.
  std::shared_ptr<const std::string> shared_text() const {
    return std::shared_ptr<const std::string>(shared_from_this(), text_.get());
  }
};

// The readers of one log: those waiting for a text and those holding one. One lock; the log's own
// lock is never taken while it is held.
class LogReaders {
 public:
  using Clock = LogReader::Clock;

  // Queues `reader` for the next text joined (of a version it may take).
  void wait(LogReader& reader);
  // Takes `reader` out of the queue; its text, shared, when one was given to it meanwhile.
  std::shared_ptr<const std::string> stop_waiting(LogReader& reader);
  // The text given to `reader`, shared, or null.
  std::shared_ptr<const std::string> given(const LogReader& reader) const;
  // Gives `text` to `reader`, which then holds it; returns it shared through the reader.
  std::shared_ptr<const std::string> give(LogReader& reader, std::shared_ptr<const std::string> text);
  // Gives `text` to every queued reader that may take a text of `version` (it arrived no later).
  void give_waiting(const std::shared_ptr<const std::string>& text, std::uint64_t version);
  // Forgets `reader` (it is going away).
  void forget(LogReader& reader) noexcept;

  // A new text of `needed` bytes finds `room` bytes left in the budget: asks the holders of texts
  // that make the least progress to give way, text by text, until what their texts free (with
  // the texts whose holders already give way) covers the lack. Only texts whose every holder is
  // slow are chosen: ending some holders of a text that others still hold frees nothing. Holders
  // are judged at most every kLogProgressWindow each; a text is chosen once its holders were
  // judged slow. Returns the holders asked.
  std::size_t make_room(std::size_t needed, std::size_t room, Clock::time_point now);

  // For tests: readers queued, holders.
  std::size_t waiting() const;
  std::size_t holding() const;

 private:
  friend class LogReader;
  void judge(Clock::time_point now);
  void hold(LogReader& reader, std::shared_ptr<const std::string> text);

  mutable std::mutex mutex_;
  std::vector<LogReader*> waiting_;
  std::vector<LogReader*> holding_;
  Clock::time_point judged_{};  // when holders were last judged
};

}  // namespace helper
