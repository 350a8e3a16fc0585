#pragma once
// A complete answer, independent of the protocol that carries it.
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace helper {

// The bytes of an answer: a text of its own, or a text shared with others that nobody changes
// (the joined log, which many answers carry at once until the next append). Sharing spares a
// copy of the whole text per answer; the bytes sent are the same either way.
class Body {
 public:
  Body() = default;
  Body(std::string text) : owned_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Body(std::string_view text) : owned_(text) {}        // NOLINT(google-explicit-constructor)
  Body(const char* text) : owned_(text) {}             // NOLINT(google-explicit-constructor)
  // A null pointer is an empty body.
  explicit Body(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_ ? std::string_view(*shared_) : std::string_view(owned_); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Body& a, const Body& b) { return a.view() == b.view(); }
  friend bool operator==(const Body& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Body& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const Body& a, const std::string& b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const Body& body) { return out << body.view(); }

 private:
  std::string owned_;
  std::shared_ptr<const std::string> shared_;
};

struct Response {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  Body body;
  // The connection must close after this answer (an announced body was left unread, or the
  // request could not be parsed).
  bool close = false;
};

}  // namespace helper
