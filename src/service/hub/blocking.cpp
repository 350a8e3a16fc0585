#include "service/hub/blocking.h"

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
boost::asio::awaitable<Response> run_here(Route route, StartParams params) { co_return run_route(route, params); }

}  // namespace

boost::asio::awaitable<Response> run_route_async(Route route, StartParams params) {
  if (!route_blocks(route)) {
    co_return run_route(route, params);
  }
  co_return co_await boost::asio::co_spawn(blocking_pool(), run_here(route, std::move(params)),
                                           boost::asio::use_awaitable);
}

}  // namespace helper
