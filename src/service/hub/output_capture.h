#pragma once
// Children's output capture: every child's standard-error pipe is read on one executor (in the
// service, an I/O worker's), without a thread of its own, cut into lines (line_splitter.h) and
// appended to the log one read at a time.
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "service/hub/hub.h"
#include "service/hub/line_splitter.h"
#include "service/hub/log_ring.h"
#include "service/process/process.h"

namespace helper {

// What a pipe's waiting read asks for: a pipe that a quiet child (or a descendant that outlived
// it) keeps open holds this much of the service's memory, no more, while it waits.
inline constexpr std::size_t kCaptureWaitBytes = std::size_t{4} * 1024;
// The most bytes taken from a pipe in one read once a waiting read has found it busy: all that a
// busy child's pipe holds, read into one buffer per capturing thread. Lines are cut at line feeds,
// never at reads, so the sizes change nothing in what reaches the log.
inline constexpr std::size_t kCaptureBufferSize = kPipeBufferBytes;
// What one pipe may have read at a time before the other pipes and the connections of the same
// thread get their turn.
inline constexpr std::size_t kCaptureTurnBytes = 4 * kCaptureBufferSize;

// Starts capturing `pipe` into `log`: reads complete on `executor`, and each read's lines are
// appended under one lock of the log (only the last kLogCapacity of a read are copied in; the
// others would leave the log in the same instant). At the end of the stream the unterminated
// rest is appended too; after a failed read it is dropped. `ended`, when given, runs on the
// executor once that is done. False, with the pipe closed, when the system refuses to watch it.
// The capture shares the ownership of `log`, so the log outlives it.
bool start_output_capture(const boost::asio::any_io_executor& executor, PipeReader&& pipe, std::shared_ptr<LogRing> log,
                          std::function<void()> ended = {});

// The hub's reader starter: start_output_capture on `executor` for every child.
ReaderStarter output_readers_on(const boost::asio::any_io_executor& executor);

}  // namespace helper
