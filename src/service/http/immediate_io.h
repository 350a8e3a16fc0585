#pragma once
// Reads and writes tried at once on the socket, before any asynchronous operation. Most requests
// are in the socket when a connection is accepted, and most answers fit into its send buffer: an
// attempt that succeeds spares the operation's trip through the scheduler, and the timer that
// would bound its wait, which on a new connection costs a system call of its own. An attempt
// that finds nothing to do leaves the stream as it was, and the caller waits as before.
//
// On Linux these are the socket's own non-blocking calls, the ones Asio's speculative attempt
// would make. On Windows a socket is not in non-blocking mode (its operations complete through
// the completion port), and other streams (the fuzzers' in-memory one) know no such attempt:
// there every call says "would block".
#include "service/http/asio_coroutines.h"  // first: it configures Asio

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <optional>

#include "service/http/read_hint.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>
#endif

namespace helper {

// Bytes read into `buffer`, or nothing when the read would block. At the end of the stream
// `ec` is eof (and 0 bytes are read); on a failure `ec` says which.
template <typename Stream>
std::optional<std::size_t> read_now(Stream& /*stream*/, boost::asio::mutable_buffer /*buffer*/,
                                    boost::system::error_code& /*ec*/) {
  return std::nullopt;
}

// Bytes written from the front of `buffers` (possibly fewer than all), or nothing when the
// write would block; on a failure `ec` says which.
template <typename Stream, typename Buffers>
std::optional<std::size_t> write_now(Stream& /*stream*/, const Buffers& /*buffers*/,
                                     boost::system::error_code& /*ec*/) {
  return std::nullopt;
}

// What a session keeps between reads of a connection it empties each time.
struct SocketDrainNotes {
  bool watching_end = false;  // the reactor reports the peer's end of sending
};

// A read for a session that reads its socket until it is empty and then waits for more: while
// the reactor notes the socket as possibly readable, the read is tried here. When the socket
// turns out empty, the note is cleared, so that the asynchronous read that follows waits for the
// system's report instead of first trying a read that finds nothing. Nothing when the read would
// block, or the stream has no note.
template <typename Stream>
std::optional<std::size_t> read_if_ready(Stream& /*stream*/, boost::asio::mutable_buffer /*buffer*/,
                                         SocketDrainNotes& /*notes*/, boost::system::error_code& /*ec*/) {
  return std::nullopt;
}

// After an asynchronous read that followed read_if_ready and took less than it could. Such a
// read never tries at once (the note was clear): the reactor read in its pass and completed the
// read within that same pass, so no report can have come in between, and the note may be cleared.
template <typename Stream>
void note_emptied_by_wait(Stream& /*stream*/, SocketDrainNotes& /*notes*/) {}

#ifndef _WIN32

inline std::optional<std::size_t> read_now(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer,
                                           boost::system::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      if (buffer.size() != 0) ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

// Clears the reactor's note that `socket` may be readable, after a read that took less than it
// could, when that is sound (see read_hint.h).
inline void clear_read_hint(boost::asio::ip::tcp::socket& socket, bool& hint, SocketDrainNotes& notes) {
  if (!notes.watching_end) notes.watching_end = report_peer_shutdown(socket);
  if (notes.watching_end && !last_report_ends_input(socket)) hint = false;
}

inline std::optional<std::size_t> read_if_ready(boost::asio::ip::tcp::socket& socket,
                                                boost::asio::mutable_buffer buffer, SocketDrainNotes& notes,
                                                boost::system::error_code& ec) {
  bool* const hint = reactor_read_hint(socket);
  if (hint == nullptr || !*hint) return std::nullopt;
  const auto got = read_now(socket, buffer, ec);
  if (!got) {
    *hint = false;  // found empty: nothing was taken, a FIN neither
  } else if (*got < buffer.size() && !ec) {
    clear_read_hint(socket, *hint, notes);
  }
  return got;
}

inline void note_emptied_by_wait(boost::asio::ip::tcp::socket& socket, SocketDrainNotes& notes) {
  if (bool* const hint = reactor_read_hint(socket)) clear_read_hint(socket, *hint, notes);
}

template <typename Buffers>
std::optional<std::size_t> write_now(boost::asio::ip::tcp::socket& socket, const Buffers& buffers,
                                     boost::system::error_code& ec) {
  // Our answers are a head and a body; longer sequences are written in two attempts or more.
  std::array<iovec, 4> pieces{};
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
    const boost::asio::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count++] =
        iovec{const_cast<void*>(piece.data()), piece.size()};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  }
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone is an error here, never a signal to the service.
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
}

#endif

}  // namespace helper
