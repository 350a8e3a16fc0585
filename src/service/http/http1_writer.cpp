/*
 * Turns a Response into HTTP/1.x bytes appended to the caller's string, whose earlier content
 * stays. The head comes first, drawing on the phrase table and a per-thread date text; the body
 * follows if wanted.
 */
#include "service/http/http1_writer.h"

#include <charconv>
#include <ctime>

namespace helper {

// The view points into this thread's buffer, which a call in a later second overwrites: copy it
// before then, as the head writer does.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {text, length};
}

void append_http1_response(std::string& out, const Response& response, Http1Framing framing) {
  append_http1_head(out, response, framing);
  if (!framing.head_only) out += response.body.view();
}

void append_http1_head(std::string& out, const Response& response, Http1Framing framing) {
  const bool http10 = framing.http10;
  // Holds the 20 digits of the largest 64-bit size, so to_chars has room and its error code goes
  // unchecked.
  char number[24];
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, response.status).ptr);
  out += ' ';
  out += reason_phrase(response.status);
  out += "\r\n";
  if (!response.content_type.empty()) {
    out += "content-type: ";
    out += response.content_type;
    out += "\r\n";
  }
  out += "content-length: ";
  out.append(number, std::to_chars(number, number + sizeof number, response.body.size()).ptr);
  out += "\r\ndate: ";
  out += http_date();
  out += "\r\n";
  // Only a departure from the version's default is written: 1.1 stays open and 1.0 closes unless
  // told otherwise, so 1.1 with keep_alive gets no connection header.
  if (!framing.keep_alive) {
    if (!http10) out += "connection: close\r\n";
  } else if (http10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    // A status without a case still gets a phrase: 204 goes out as "204 Unknown".
    default:
      return "Unknown";
  }
}

}  // namespace helper
