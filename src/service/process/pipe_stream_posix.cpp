// Reading what a POSIX pipe holds without waiting: a non-blocking read.
#include <boost/asio/buffer.hpp>

#include "service/process/pipe_stream.h"

namespace helper {

bool read_returned_data(const boost::system::error_code& /*error*/) { return false; }

std::size_t read_waiting(PipeStream& stream, std::span<char> buffer) {
  boost::system::error_code error;
  stream.non_blocking(true, error);
  if (error) return 0;
  const std::size_t size = stream.read_some(boost::asio::buffer(buffer.data(), buffer.size()), error);
  return error ? 0 : size;
}

}  // namespace helper
