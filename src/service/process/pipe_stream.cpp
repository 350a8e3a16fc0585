// Pipe read ends as Asio objects: the same on both systems apart from what ends a stream.
#include "service/process/pipe_stream.h"

#include <boost/asio/error.hpp>

namespace helper {

boost::system::error_code adopt_pipe(PipeReader&& reader, PipeStream& stream) {
  NativePipe end = reader.release();
  boost::system::error_code error;
  stream.assign(end.get(), error);
  if (!error) {
    static_cast<void>(end.release());  // the stream owns it now
  }
  return error;
}

PipeReadOutcome classify_pipe_read(const boost::system::error_code& error, std::size_t size) {
  if (!error || read_returned_data(error)) {
    return size > 0 ? PipeReadOutcome::data : PipeReadOutcome::again;
  }
  // A read at the end of a POSIX pipe returns 0 (eof); one on a Windows pipe whose every writer
  // has gone fails with ERROR_BROKEN_PIPE.
  if (error == boost::asio::error::eof || error == boost::asio::error::broken_pipe) {
    return PipeReadOutcome::end;
  }
  return PipeReadOutcome::error;
}

}  // namespace helper
