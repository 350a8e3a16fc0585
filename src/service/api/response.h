#pragma once
// A complete answer, independent of the protocol that carries it.
#include <string>
#include <string_view>

namespace helper {

struct Response {
  unsigned status = 200;
  std::string_view content_type;  // empty: no content-type header
  std::string body;
  // The connection must close after this answer (an announced body was left unread, or the
  // request could not be parsed).
  bool close = false;
};

}  // namespace helper
