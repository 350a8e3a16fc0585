#pragma once
// The read end of a child's pipe as an Asio I/O object: the service waits on every child's pipe
// with one thread instead of blocking a thread in each read. The only Asio this layer knows: its
// pipe handles and their error codes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "service/process/process.h"

namespace helper {

#ifdef _WIN32
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

// Hands the read end to `stream`, an empty pipe object of the executor its reads complete on. On
// failure (the system refused to watch it) the end is closed and the error returned.
boost::system::error_code adopt_pipe(PipeReader&& reader, PipeStream& stream);

// Reads at once what the pipe holds, up to the size of `buffer`, without waiting: the bytes read,
// 0 when it holds none (or the read failed or met the end: the next asynchronous read says which).
std::size_t read_waiting(PipeStream& stream, std::span<char> buffer);

// Whether a read that reported `error` still placed its bytes in the buffer: a Windows pipe read
// that ends with ERROR_MORE_DATA did (more was waiting than the buffer held; the next read takes
// the rest). A byte-mode pipe is not documented to report it, nor guaranteed never to: such bytes
// are data like any other. Never on POSIX.
bool read_returned_data(const boost::system::error_code& error);

// What a completed read_some means for the stream. Bytes a read returns are data whatever it
// reported with them.
enum class PipeReadOutcome {
  data,   // bytes arrived
  again,  // nothing arrived and the stream goes on (a zero-byte write on a Windows pipe)
  end,    // every holder of the write end has closed it
  error,  // the read failed
};
PipeReadOutcome classify_pipe_read(const boost::system::error_code& error, std::size_t size);

}  // namespace helper
