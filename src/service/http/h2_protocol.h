#pragma once
// One HTTP/2 server connection without I/O: bytes in, frames out. nghttp2 does the framing,
// HPACK and flow control and enforces the protocol's rules; this class maps streams onto the
// route table. The socket driver (http2_session) and the fuzzing harness both sit on it.
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "service/api/routes.h"

namespace helper {

class H2Protocol {
 public:
  struct Hooks {
    // A handler that may block: the driver runs it elsewhere and later calls complete().
    std::function<void(std::int32_t stream_id, HandlerCall call)> defer;
    // The connection went from open streams to none (true) or from none to one (false).
    std::function<void(bool idle)> idle_changed;
  };

  H2Protocol(const RouteTable& routes, Hooks hooks);
  ~H2Protocol();
  H2Protocol(const H2Protocol&) = delete;
  H2Protocol& operator=(const H2Protocol&) = delete;

  // Queues the server's SETTINGS and the connection window update. False: no session.
  bool start();
  // Feeds bytes from the peer (starting with the connection preface). False: fatal, close.
  bool receive(const std::uint8_t* data, std::size_t size);
  // Appends frames ready to be sent to `out`, about `limit` bytes at most. False: fatal, close.
  bool produce(std::string& out, std::size_t limit);
  // The answer of a deferred route; ignored when the stream has gone meanwhile.
  void complete(std::int32_t stream_id, Response response);

  bool wants_read() const;
  // Nothing more to read or to send: the connection can be closed.
  bool finished() const;

  struct Stream;

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);

  Stream* stream(std::int32_t id);
  void on_request_head(Stream& s, bool end_stream);
  void on_request_end(Stream& s);
  void dispatch(Stream& s);
  void respond(Stream& s, Response response);

  const RouteTable& routes_;
  Hooks hooks_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
};

}  // namespace helper
