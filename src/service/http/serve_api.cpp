#include "service/http/serve_api.h"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "service/api/routes.h"
#include "service/http/connection_slots.h"
#include "service/http/deadline.h"
#include "service/http/heap_release.h"
#include "service/http/http1_session.h"
#include "service/http/http2_session.h"
#include "service/http/immediate_io.h"
#include "service/http/limits.h"
#include "service/http/listener.h"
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

// Errors that concern only the connection being accepted.
bool is_per_connection_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset
#ifdef EPROTO
         // Linux's accept reports a handshake that failed before the accept this way.
         || ec == boost::system::error_code(EPROTO, asio::error::get_system_category())
#endif
      ;
}

// Reads until the bytes either are the HTTP/2 preface or can no longer become it, then hands
// the connection to the matching protocol; an HTTP/1 session keeps the idle deadline started here.
// A peer usually sends its first request with the connection: it is read at once, and the idle
// deadline is armed only when the connection has to wait for it.
asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSlots::Slot slot, const RouteTable& routes) {
  const ConnectionSlots::Slot mine = std::move(slot);  // given back when the connection ends
  const OpenConnection open(socket.get_executor());
  boost::beast::flat_buffer buffer;
  {
    Deadline<tcp::socket> deadline(co_await asio::this_coro::executor, socket);
    std::optional<std::chrono::steady_clock::time_point> due;  // of the first bytes, once awaited
    bool drained = false;
    for (;;) {
      const auto data = buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kH2Preface.size());
      if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
        co_await serve_http1(socket, std::move(buffer), drained, due, deadline, routes);
        co_return;
      }
      if (n == kH2Preface.size()) break;
      boost::system::error_code ec;
      const auto space = buffer.prepare(4096);
      std::optional<std::size_t> got = read_now(socket, space, ec);
      if (!got) {
        if (!due) {
          due = std::chrono::steady_clock::now() + kIdleTimeout;  // the bound of the whole wait for the first head
          deadline.arm(kIdleTimeout);
        }
        got = co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
      buffer.commit(*got);
      drained = *got < space.size();
    }
    deadline.disarm();
  }
  // The HTTP/2 connection keeps a deadline of its own, armed only while no stream is open.
  co_await serve_http2(std::move(socket), std::move(buffer), routes);
}

// The steps of the accept loop after a connection has been accepted: TCP_NODELAY (a failure only
// costs latency), then the local address, whose failure is the one way accepting ends. Returns
// false then.
bool start_serving(tcp::socket socket, ConnectionSlots::Slot slot, bool set_no_delay, const RouteTable& routes) {
  boost::system::error_code ec;
  if (set_no_delay) socket.set_option(tcp::no_delay(true), ec);
  socket.local_endpoint(ec);
  if (ec) return false;
  // The connection's task runs on the one thread of its worker's context: its completions never
  // run in parallel, and the idle deadline may close the socket from a handler of its own.
  const auto executor_of_connection = socket.get_executor();
  asio::co_spawn(executor_of_connection, serve_connection(std::move(socket), std::move(slot), routes), asio::detached);
  return true;
}

// A connection slot for the next connection to accept. When none is free, waits on `timer` until
// one comes back (the return cancels the wait) or kAcceptBackoff has passed, and returns none:
// the caller looks again. `waiter` names the loop among those that wait. Runs on the timer's
// executor, whose context one thread runs: the cancel posted there cannot come before the wait
// has begun.
asio::awaitable<ConnectionSlots::Slot> take_slot(ConnectionSlots& slots, std::size_t waiter,
                                                 const std::shared_ptr<asio::steady_timer>& timer) {
  if (auto slot = slots.try_take()) co_return std::move(*slot);
  const auto executor = timer->get_executor();
  const std::weak_ptr<asio::steady_timer> wait = timer;
  timer->expires_after(kAcceptBackoff);
  if (slots.wake_when_free(waiter, [executor, wait] {
        asio::post(executor, [wait] {
          if (const auto t = wait.lock()) t->cancel();
        });
      })) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ConnectionSlots::Slot{};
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

#ifdef _WIN32

// A socket is bound to one completion port, and each worker's context has its own: the thread
// of the top-level task accepts every connection and gives each to the next worker in turn.
asio::awaitable<void> accept_and_hand_over(Runtime& runtime, const RouteTable& routes) {
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = open_listener(runtime.main_context());
  const auto slots = ConnectionSlots::make(kMaxOpenConnections);
  const auto backoff = std::make_shared<asio::steady_timer>(executor);

  for (;;) {
    boost::system::error_code ec;
    // Any failure but the local address's (an allocation that fails, say) pauses the loop; it
    // never ends it, which would leave the service RUNNING without serving.
    try {
      ConnectionSlots::Slot slot = co_await take_slot(*slots, 0, backoff);
      if (!slot.held()) continue;
      tcp::socket socket =
          co_await acceptor.async_accept(runtime.next_worker_context(), asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        if (!start_serving(std::move(socket), std::move(slot), true, routes)) co_return;  // the one way the loop ends
        continue;
      }
      if (is_per_connection_error(ec)) continue;
    } catch (const std::exception&) {
    }
    co_await back_off(*backoff);
  }
}

#else

// One worker's part of accepting: its descriptor of the listener and its back-off timer, used
// only on that worker's thread.
struct WorkerAccept {
  explicit WorkerAccept(tcp::acceptor descriptor)
      : listener(std::move(descriptor)), backoff(std::make_shared<asio::steady_timer>(listener.get_executor())) {}
  tcp::acceptor listener;
  std::shared_ptr<asio::steady_timer> backoff;  // shared with the word that a slot came back
};

// What the workers' accept loops share: a failure to read a local address on one of them ends
// the accepting of all, and the top-level task waits until every loop has ended, without a
// timer and without blocking its thread.
class AcceptLoops : public std::enable_shared_from_this<AcceptLoops> {
 public:
  explicit AcceptLoops(std::vector<std::unique_ptr<WorkerAccept> > workers) : workers_(std::move(workers)) {
    running_ = workers_.size();
    executors_.reserve(workers_.size());
    for (const auto& worker : workers_) executors_.push_back(worker->listener.get_executor());
  }

  std::size_t size() const { return workers_.size(); }
  const tcp::acceptor::executor_type& executor(std::size_t index) const { return executors_[index]; }
  // Worker `index`'s part; only on that worker's thread, and only while its loop runs.
  WorkerAccept& worker(std::size_t index) { return *workers_[index]; }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Ends every worker's accepting: each closes its descriptor (and cuts its back-off short) on
  // its own thread, and its loop, woken by that, sees the end.
  void end_all() {
    ended_.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      asio::post(executors_[i], [self = shared_from_this(), i] {
        if (const auto& worker = self->workers_[i]) {
          boost::system::error_code ignored;
          worker->listener.close(ignored);
          worker->backoff->cancel();
        }
      });
    }
  }

  // On worker `index`'s thread, once its loop is over: its part goes, and the last loop to end
  // resumes the waiting task.
  void loop_ended(std::size_t index) {
    workers_[index].reset();
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      if (--running_ == 0) resume = std::move(resume_);
    }
    if (resume) resume();
  }

  // Completes once every loop has ended, on the waiter's own executor.
  template <typename Token>
  auto async_wait_ended(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [self = shared_from_this()](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [held] { asio::post(std::move(*held)); };
          std::unique_lock lock(self->mutex_);
          if (self->running_ != 0) {
            self->resume_ = std::move(resume);
            return;
          }
          lock.unlock();
          resume();
        },
        token);
  }

 private:
  // Each element is touched only on its worker's thread; the vector itself never changes.
  std::vector<std::unique_ptr<WorkerAccept> > workers_;
  std::vector<tcp::acceptor::executor_type> executors_;
  std::atomic<bool> ended_{false};
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::function<void()> resume_;
};

// Takes the connections waiting on the listener and serves each on this worker, until accepting
// ends. The listener is non-blocking: take what waits, and wait for readiness only when nothing
// does. Several workers may be woken by one connection; those that find it taken wait again.
asio::awaitable<void> accept_on_worker(std::shared_ptr<AcceptLoops> loops, std::shared_ptr<ConnectionSlots> slots,
                                       std::size_t index, bool set_no_delay, const RouteTable& routes) {
  struct Ended {
    AcceptLoops& loops;
    std::size_t index;
    ~Ended() { loops.loop_ended(index); }
  } ended{*loops, index};
  WorkerAccept& mine = loops->worker(index);
  const auto executor = co_await asio::this_coro::executor;

  // The slot for the next connection, taken before waiting for one; while the loop waits for a
  // connection it holds that slot, which lets the next connection in at once.
  ConnectionSlots::Slot slot;
  while (!loops->ended()) {
    boost::system::error_code ec;
    // Any failure but the local address's (an allocation that fails, say) pauses the loop; it
    // never ends it, which would leave the service running without serving.
    try {
      if (!slot.held()) {
        slot = co_await take_slot(*slots, index, mine.backoff);
        continue;  // (to see whether accepting ended meanwhile)
      }
      tcp::socket socket = accept_pending(mine.listener, ec);
      if (ec == asio::error::would_block) {
        co_await mine.listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec || ec == asio::error::operation_aborted) continue;
      }
      if (!ec) {
        if (!start_serving(std::move(socket), std::exchange(slot, ConnectionSlots::Slot{}), set_no_delay, routes)) {
          loops->end_all();  // the one way accepting ends
          co_return;
        }
        // Let the new connection's first request go ahead of the next accept; meanwhile another
        // worker may take its share of what waits.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      if (is_per_connection_error(ec)) continue;
    } catch (const std::exception&) {
    }
    co_await back_off(*mine.backoff);
  }
}

asio::awaitable<void> accept_on_workers(Runtime& runtime, const RouteTable& routes) {
  std::vector<std::unique_ptr<WorkerAccept> > workers;
  workers.reserve(runtime.worker_count());
  workers.push_back(std::make_unique<WorkerAccept>(open_listener(runtime.worker_context(0))));
  tcp::acceptor& listener = workers.front()->listener;
  for (std::size_t i = 1; i < runtime.worker_count(); ++i) {
    workers.push_back(std::make_unique<WorkerAccept>(share_listener(listener, runtime.worker_context(i))));
  }
  const bool set_no_delay = !pass_no_delay_to_accepted(listener);

  auto loops = std::make_shared<AcceptLoops>(std::move(workers));
  const auto slots = ConnectionSlots::make(kMaxOpenConnections);
  for (std::size_t i = 0; i < loops->size(); ++i) {
    asio::co_spawn(loops->executor(i), accept_on_worker(loops, slots, i, set_no_delay, routes), asio::detached);
  }
  co_await loops->async_wait_ended(asio::use_awaitable);
}

#endif

}  // namespace

asio::awaitable<void> serve_api() {
  Runtime& runtime = Runtime::current();
  const RouteTable& routes = process_routes();
#ifdef _WIN32
  co_await accept_and_hand_over(runtime, routes);
#else
  co_await accept_on_workers(runtime, routes);
#endif
}

}  // namespace helper
