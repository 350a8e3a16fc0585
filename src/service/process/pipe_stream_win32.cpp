// Reading what a Windows pipe holds without waiting: a read of no more than the pipe reports it
// holds, which completes at once.
#include <windows.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "service/process/pipe_stream.h"

namespace helper {

bool read_returned_data(const boost::system::error_code& error) {
  return error == boost::system::error_code(ERROR_MORE_DATA, boost::asio::error::get_system_category());
}

std::size_t read_waiting(PipeStream& stream, std::span<char> buffer) {
  DWORD available = 0;
  if (!::PeekNamedPipe(stream.native_handle(), nullptr, 0, nullptr, &available, nullptr) || available == 0) {
    return 0;
  }
  const std::size_t wanted = std::min<std::size_t>(available, buffer.size());
  boost::system::error_code error;
  const std::size_t size = stream.read_some(boost::asio::buffer(buffer.data(), wanted), error);
  return !error || read_returned_data(error) ? size : 0;
}

}  // namespace helper
