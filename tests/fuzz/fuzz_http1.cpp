// HTTP/1 request path: arbitrary bytes from a peer in, responses out, no sockets.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace helper {
inline void close_stream(boost::beast::test::stream& stream) { stream.close(); }
inline bool shutdown_send(boost::beast::test::stream& stream) {
  stream.close_remote();
  return true;
}
}  // namespace helper

#include "fuzz_hub.h"
#include "service/http/http1_session_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context context;
  boost::beast::test::stream server(context);
  boost::beast::test::stream client(context);
  server.connect(client);
  server.append(std::string_view(reinterpret_cast<const char*>(data), size));
  client.close();  // the peer has said everything it will say
  boost::asio::co_spawn(context, helper::http1::serve(server, {}, helper::fuzz::routes()), boost::asio::detached);
  context.run_for(std::chrono::seconds(5));

  // Whatever went out is a sequence of complete HTTP/1.x responses.
  const std::string out(client.str());
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  return 0;
}
