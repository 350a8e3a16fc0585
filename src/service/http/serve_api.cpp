#include "service/http/serve_api.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include "service/api/routes.h"
#include "service/http/body_budget.h"
#include "service/http/connection_slots.h"
#include "service/http/connection_tenure.h"
#include "service/http/deadline.h"
#include "service/http/http1_connection.h"
#include "service/http/http1_session.h"
#include "service/http/http2_session.h"
#include "service/http/limits.h"
#include "service/http/listener.h"
#include "service/http/peer_pace.h"
#include "service/http/read_or_wait.h"
#include "service/http/runtime.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Pause after an accept error that is not the connection's own (no descriptors or buffers left),
// or a failure to start serving one (no memory), so that the loop does not spin. Also how long
// a loop waits for a free connection slot before it looks again, should the word that one came
// back be lost.
constexpr std::chrono::seconds kAcceptBackoff{1};
// How often a loop whose peer waits looks again for a connection slow enough to give way while
// none is (one becomes slow as time passes, with no event to tell).
constexpr std::chrono::milliseconds kLookForSlowPeers = kPaceWindow / 2;

// Errors that concern only the connection being accepted.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset
         // Linux's accept reports a handshake that failed before the accept this way.
         || ec == boost::system::errc::protocol_error;
}

// Reads until the bytes either are the HTTP/2 preface or can no longer become it, then hands
// the connection to the matching protocol; an HTTP/1 session keeps the state gathered here (the
// bytes read, the idle deadline started here and when its wait ends). A peer usually sends its
// first request with the connection: it is read at once (the socket is non-blocking, so the read
// takes what is there or says it would block), and the idle deadline is armed only when the
// connection has to wait for it.
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSlots::Slot slot, Hub& hub) {
  // Kept in this frame while HTTP/1 serves the connection; an HTTP/2 session takes it over.
  ConnectionTenure tenure{std::move(slot), ConnectionEndNotice{}};
  boost::beast::flat_buffer buffer;
  {
    http1::Connection<tcp::socket> connection(co_await asio::this_coro::executor, socket, request_body_budget());
    connection.slot = &tenure.slot;
    // Giving way to a newcomer at the cap, by what the connection has under way. The slot comes
    // back at once (the connection will serve nothing more; the slot, in a local of this frame,
    // goes before the socket), and the wait under way ends:
    // - waiting for a request: our side shuts (the peer sees the end at once, and an answer that
    //   a read already under way might still lead to could not be sent), the wait ends
    //   (operation_aborted), then what the peer sent meanwhile is drained until it closes or the
    //   linger ends, so a request sent at that instant meets the close, never a reset. Bytes
    //   that came before keep it: a request is on its way, and it is served (see
    //   ConnectionSlots::Slot::busy);
    // - a request arriving too slowly: the read ends, and the serve loop answers 408 and closes
    //   as after any final answer;
    // - an answer taken in too slowly: the connection closes;
    // - a handler running: it stays.
    tenure.slot.on_give_way(socket.get_executor(), [&socket, &tenure, &connection] {
      const Activity activity = tenure.slot.activity();
      boost::system::error_code ec;
      switch (activity) {
        case Activity::Handling:
          return false;
        case Activity::Idle:
          if (socket.available(ec) != 0 || ec) return false;
          if (!shutdown_send(socket)) close_stream(socket);
          socket.cancel(ec);
          break;
        case Activity::Receiving:
          socket.cancel(ec);
          break;
        case Activity::Sending:
          close_stream(socket);
          break;
      }
      connection.gave_way = activity;
      tenure.slot = ConnectionSlots::Slot{};
      return true;
    });
    for (;;) {
      const auto data = connection.buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
        co_await serve_http1(connection, hub);
        if (connection.gave_way == Activity::Idle) co_await drain_http1_then_close(connection);
        co_return;
      }
      if (n == kH2Preface.size()) break;
      boost::system::error_code ec;
      const bool idle = connection.buffer.size() == 0;  // nothing of a request yet
      co_await http1::read_or_wait(connection, 4096, idle, ec);
      if (ec || connection.gave_way) {
        // (A preface too slow to come is cut as an idle wait is: nothing of a request to answer.)
        if (connection.gave_way && (connection.gave_way == Activity::Idle || shutdown_send(socket))) {
          co_await drain_http1_then_close(connection);
        }
        co_return;
      }
    }
    connection.deadline.disarm();
    buffer = std::move(connection.buffer);
    // Until the HTTP/2 session sets its own way, the connection stays when asked.
    tenure.slot.on_give_way(socket.get_executor(), [] { return false; });
  }
  // The HTTP/2 connection keeps a deadline of its own, armed only while no stream is open, and
  // its slot: it gives way in its own manner.
  co_await serve_http2(std::move(socket), std::move(buffer), hub, std::move(tenure));
}

// The steps of the accept loop after a connection has been accepted: TCP_NODELAY (a failure only
// costs latency) and the bounded send buffer (a failure only hides a reader's progress longer),
// then the local address, whose failure is the one way accepting ends (returns
// false then), then non-blocking mode, which the sessions' reads and writes tried at once need:
// a connection that cannot have it is closed, never served with calls that would block its
// worker.
bool start_serving(tcp::socket socket, ConnectionSlots::Slot slot, Hub& hub) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kConnectionSendBufferBytes), ec);
  socket.local_endpoint(ec);
  if (ec) return false;
  if (!set_non_blocking(socket)) return true;  // the socket and the slot go here
  // The connection's task runs on the one thread of its worker's context: its completions never
  // run in parallel, and the idle deadline may close the socket from a handler of its own.
  const auto executor_of_connection = socket.get_executor();
  asio::co_spawn(executor_of_connection, serve_connection(std::move(socket), std::move(slot), hub), asio::detached);
  return true;
}

// A connection slot for the peer just accepted. When none is free, the connection idle the
// longest is asked to give way, and the loop waits on `timer` until a slot comes back, a
// connection becomes idle, the one asked stays (each of them cancels the wait), or kAcceptBackoff
// has passed; then it looks again. While every connection is busy, the peer waits unserved and
// the next ones in the listener's backlog. Runs on the timer's executor, whose context one thread
// runs: the cancel posted there cannot come before the wait has begun.
asio::awaitable<ConnectionSlots::Slot> take_slot(ConnectionSlots& slots,
                                                 const std::shared_ptr<asio::steady_timer>& timer) {
  for (;;) {
    if (auto slot = slots.try_take()) co_return std::move(*slot);
    const auto executor = timer->get_executor();
    const std::weak_ptr<asio::steady_timer> wait = timer;
    timer->expires_after(kAcceptBackoff);
    if (!slots.wake_when_free([executor, wait] {
          asio::post(executor, [wait] {
            if (const auto t = wait.lock()) t->cancel();
          });
        })) {
      continue;  // one came back meanwhile
    }
    if (!slots.ask_to_give_way()) timer->expires_after(kLookForSlowPeers);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The pause after a failure to accept or to start serving. Should even the wait fail (no
// memory), the loop goes on at once: it must not end.
asio::awaitable<void> back_off(asio::steady_timer& timer) {
  try {
    timer.expires_after(kAcceptBackoff);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (const std::exception&) {
  }
}

// One loop accepts every connection, on the thread of the top-level task, and gives each to the
// next worker in turn; the connection then lives on that worker. (A Windows socket is bound to one
// completion port, and each worker's context has its own: the hand-over is what a socket allows
// there, and Linux runs the same loop.)
asio::awaitable<void> accept_and_hand_over(Runtime& runtime, Hub& hub) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = open_listener(runtime.main_context());
  const auto slots = ConnectionSlots::make(kMaxOpenConnections);
  const auto backoff = std::make_shared<asio::steady_timer>(executor);

  for (;;) {
    boost::system::error_code ec;
    // Any failure but the local address's (an allocation that fails, say) pauses the loop; it
    // never ends it, which would leave the service running without serving.
    try {
      tcp::socket socket =
          co_await acceptor.async_accept(runtime.next_worker_context(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        ConnectionSlots::Slot slot = co_await take_slot(*slots, backoff);
        if (!start_serving(std::move(socket), std::move(slot), hub)) co_return;  // the one way the loop ends
        continue;
      }
      if (is_per_connection_error(ec)) continue;
    } catch (const std::exception&) {
    }
    co_await back_off(*backoff);
  }
}

}  // namespace

asio::awaitable<void> serve_api(Hub& hub) { co_await accept_and_hand_over(Runtime::current(), hub); }

}  // namespace helper
