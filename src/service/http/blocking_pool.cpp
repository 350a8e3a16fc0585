#include "service/http/blocking_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace helper {
namespace {

// Start and stop serialise on the child slot anyway, so a few threads are plenty; they are
// created with the first start or stop, not before.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

// Parameters by value live in the coroutine frame; capturing coroutine lambdas do not reliably.
boost::asio::awaitable<Response> run_here(HandlerCall call) { co_return call(); }

}  // namespace

boost::asio::awaitable<Response> run_handler(HandlerCall call) {
  if (!call.may_block()) co_return call();
  co_return co_await boost::asio::co_spawn(blocking_pool(), run_here(std::move(call)), boost::asio::use_awaitable);
}

}  // namespace helper
