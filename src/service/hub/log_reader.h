#pragma once
// The answers that read the log, as the log sees them: a reader waiting for a text, or holding
// one while its answer is being sent, and the book of all of them that decides who gives way when
// a newer version of the log needs room in the budget of joined texts.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace helper {

// How long a read that finds no room for a new text waits for it before it is refused, and how
// often it looks again meanwhile (the transport's pause between attempts). Longer than it takes to
// find a slow holder (kLogProgressSpan and a window): a reader that waits behind one is served.
inline constexpr std::chrono::milliseconds kLogRoomWait{8000};
inline constexpr std::chrono::milliseconds kLogRoomRetry{10};
// An answer that takes in less than kLogMinProgressBytes of its text per kLogProgressWindow (32 KiB
// a second) makes too little progress to keep its text while a newer version needs the room: at
// that pace a full log's text takes minutes.
//
// Each holder is judged over its last windows that together span kLogProgressSpan: the pauses of
// an honest client's own scheduling can empty several windows. 64 client threads of one process
// taking turns under one interpreter lock, on two processors that also ran two busy loops, made
// pauses of over 1.5 s without taking a byte, most of them over by 2.5 s, the longest 5.8 s (most
// of them at the start of an answer, where nothing tells such a client from a stalled one but
// time); such a client takes in at memory speed between its pauses. A holder is judged from when
// its answer began (its transport tells the first progress): the service's own delay in picking
// its text up is no slowness of its peer. It is never slow before it has been under way for the
// whole span, and the bytes its socket took at once when it began drop out of the span a window
// later: a slow holder is found 6.5 s after its answer began at the latest, within a waiting
// reader's kLogRoomWait.
inline constexpr std::chrono::milliseconds kLogProgressWindow{500};
inline constexpr std::size_t kLogProgressWindows = 12;
inline constexpr std::chrono::milliseconds kLogProgressSpan = kLogProgressWindows * kLogProgressWindow;
inline constexpr std::size_t kLogMinProgressBytes = std::size_t{16} * 1024;
static_assert(kLogRoomWait > kLogProgressSpan + kLogProgressWindow);

class LogReaders;

// One GET /logs answer, from its first attempt at the log until the answer is done with its text.
// The transport makes one per answer (a subclass that can reach the answer's connection), tells
// it how far the answer has gone, and lets it go once the answer is sent or dropped. Everything
// the log knows of it is kept in the log's book (LogReaders), under the book's lock; the reader
// itself has only the transport's count and the way back to its seat.
class LogReader : public std::enable_shared_from_this<LogReader> {
 public:
  using Clock = std::chrono::steady_clock;

  LogReader() = default;
  LogReader(const LogReader&) = delete;
  LogReader& operator=(const LogReader&) = delete;
  // Leaves the book, whose seat holds the text given to it.
  virtual ~LogReader();

  // Ends the answer: its connection closes, so that the text it holds is let go. Called from any
  // thread, at most once, and only through a reference the caller holds: never on a reader whose
  // last owner has let it go (it may be half destroyed by then). Must not block or throw.
  virtual void give_way() noexcept = 0;

  // The bytes of the answer sent so far (the transport's count; only its growth matters). The
  // transport tells it first when the answer begins to go out with its text (0 when nothing went
  // yet); until then the reader is not judged.
  void progressed(std::size_t bytes) noexcept { sent_.store(bytes, std::memory_order_relaxed); }
  std::size_t sent() const noexcept { return sent_.load(std::memory_order_relaxed); }
  bool begun() const noexcept { return sent() != kNotBegun; }

 private:
  friend class LogReaders;
  static constexpr std::size_t kNotBegun = static_cast<std::size_t>(-1);
  std::atomic<std::size_t> sent_{kNotBegun};
  // The book that seats it. Set when it takes its seat, at its first attempt, on the thread that
  // makes it (before the book knows of it); read again only by the destructor.
  std::shared_ptr<LogReaders> book_;
};

// The readers of one log: a seat for each, with all the log keeps of it, behind one lock. The
// log's own lock is never taken while it is held, and no reader is ever called while it is held.
class LogReaders : public std::enable_shared_from_this<LogReaders> {
 public:
  using Clock = LogReader::Clock;

  // What a reader's attempt finds in its seat.
  struct Seated {
    std::uint64_t since = 0;                   // the log's version at its first attempt
    std::shared_ptr<const std::string> given;  // the text given to it meanwhile, shared through it
  };
  // Seats `reader` at its first attempt, when the log is at `version` (the oldest version it may
  // take from then on); at later ones, tells what its seat holds.
  Seated seat(const std::shared_ptr<LogReader>& reader, std::uint64_t version);
  // Queues `reader` for the next text joined (of a version it may take).
  void wait(const LogReader& reader);
  // Takes `reader` out of the queue; its text, shared, when one was given to it meanwhile.
  std::shared_ptr<const std::string> stop_waiting(const std::shared_ptr<LogReader>& reader);
  // Gives `text` to `reader`, which then holds it from `now`; returns it shared through the reader.
  std::shared_ptr<const std::string> give(const std::shared_ptr<LogReader>& reader,
                                          std::shared_ptr<const std::string> text, Clock::time_point now);
  // Gives `text` to every queued reader that may take a text of `version` (it arrived no later).
  void give_waiting(const std::shared_ptr<const std::string>& text, std::uint64_t version, Clock::time_point now);

  // A new text of `needed` bytes finds `room` bytes left in the budget: asks the holders of texts
  // that make the least progress to give way, text by text, until what their texts free (with
  // the texts whose holders already give way or are going away) covers the lack. Only texts
  // whose every holder is slow are chosen: ending some holders of a text that others still hold
  // frees nothing. Holders are judged at most every kLogProgressWindow each, over their last
  // kLogProgressSpan; a text is chosen once its holders were judged slow. The holders are asked
  // once the book's lock is released, each through a reference taken under it. Returns the
  // holders asked.
  std::size_t make_room(std::size_t needed, std::size_t room, Clock::time_point now);

  // For tests: readers queued, holders.
  std::size_t waiting() const;
  std::size_t holding() const;

 private:
  friend class LogReader;

  struct Seat {
    // Locked before the reader is asked to give way: one whose last owner has let it go (its
    // destructor may be running) is never called, only counted as going.
    std::weak_ptr<LogReader> reader;
    std::uint64_t since = 0;
    std::shared_ptr<const std::string> text;  // given to it
    bool waiting = false;                     // queued for a text
    std::size_t mark = 0;                     // its sent() when last judged (or when its answer began)
    Clock::time_point marked{};               // when that was
    std::size_t moved = 0;                    // bytes it took in over the last span judged
    bool slow = false;                        // took in too little over that span
    // The windows it was judged over, the newest at `newest` (none yet: of no length).
    struct Window {
      std::size_t moved = 0;
      Clock::duration length{};
    };
    std::array<Window, kLogProgressWindows> windows{};
    std::size_t newest = 0;
    bool giving_way = false;  // asked to give way
  };

  // Out of the book (its destructor); its text is let go after the lock is released.
  void forget(const LogReader& reader) noexcept;
  Seat* find(const LogReader& reader);
  void hold(const LogReader& reader, Seat& seat, std::shared_ptr<const std::string> text, Clock::time_point now);
  void judge(Clock::time_point now);

  mutable std::mutex mutex_;
  // Keyed by the reader: a reader leaves its seat in its destructor, before its storage can be
  // reused, and the LogReader part of it (its count) lives until then.
  std::unordered_map<const LogReader*, Seat> seats_;
  Clock::time_point judged_{};  // when holders were last judged
};

}  // namespace helper
