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

// Appends the status line, content-type, content-length, date and, when needed, connection
// headers and the body (omitted for HEAD) to `out`.
void append_http1_response(std::string& out, const Response& response, bool http10, bool keep_alive, bool head_only);

// The same without the body: the head alone, ending in the empty line, for a writer that sends
// the body from where it is.
void append_http1_head(std::string& out, const Response& response, bool http10, bool keep_alive);

}  // namespace helper
