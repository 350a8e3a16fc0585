#pragma once
// HTTP/1.x response serialisation and the date header shared by both protocols.
#include <string>
#include <string_view>

#include "service/api/response.h"

namespace helper {

// The standard reason phrase of the statuses this server sends.
std::string_view reason_phrase(unsigned status);

// The current time as an IMF-fixdate ("Tue, 15 Dec 2026 05:14:11 GMT"), formatted at most once
// per second and thread.
std::string_view http_date();

// How an answer is framed for the request it answers.
struct Http1Framing {
  bool http10 = false;      // an HTTP/1.0 request: so is the status line, and keeping alive is said
  bool keep_alive = false;  // the connection stays open after the answer; else it says it closes
  bool head_only = false;   // a HEAD request: the body's length goes out, not the body
};

// Appends the status line, content-type, content-length, date and, when needed, connection
// headers and the body (unless `framing.head_only`) to `out`.
void append_http1_response(std::string& out, const Response& response, Http1Framing framing);

// The same without the body: the head alone, ending in the empty line, for a writer that sends
// the body from where it is (`framing.head_only` plays no part).
void append_http1_head(std::string& out, const Response& response, Http1Framing framing);

}  // namespace helper
