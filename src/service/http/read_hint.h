#pragma once
// The reactor's note, per socket, that a read may find data. Asio sets it when the system reports
// the socket readable, and while it is set, an asynchronous read first tries to read at once. A
// session that knows its socket is empty clears it: its next read then waits for the system's
// report instead of costing a read that finds nothing.
//
// Clearing must not lose a report. It is sound when no reactor pass can run between the read that
// left the socket empty and the clearing, and when that read cannot have taken the peer's end of
// sending with its data: a read that returns data takes a waiting FIN along, after which the
// socket stays readable (at its end) with no new report to come. So the session clears only when
// the reactor watches for the peer's end of sending (report_peer_shutdown) and its last report
// told of none (last_report_ends_input). An end that came after that report has a report of its
// own still to come.
//
// All of it reaches into Asio's reactor: it is compiled only for the Boost and the reactor it was
// written against (1.74, Linux's epoll). Elsewhere there is no note, and sessions read as Asio does.
#include "service/http/asio_coroutines.h"  // first: it configures Asio

#include <boost/asio/ip/tcp.hpp>

namespace helper {

// The note of `socket`, or null when there is none to reach (see above, or a closed socket).
// Valid until the socket is closed; touched only on the thread that runs the socket's I/O context.
bool* reactor_read_hint(boost::asio::ip::tcp::socket& socket) noexcept;

// Makes the reactor's reports for `socket` tell of the peer's end of sending (EPOLLRDHUP); one
// system call, the first time. Changing the watch makes the system report the socket again if it
// is readable now. False when it cannot be done.
bool report_peer_shutdown(boost::asio::ip::tcp::socket& socket) noexcept;

// Whether the reactor's last report for `socket` told of the peer's end of sending, a hang-up or
// an error (true too when there is no report to look at).
bool last_report_ends_input(boost::asio::ip::tcp::socket& socket) noexcept;

}  // namespace helper
