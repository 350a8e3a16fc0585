#pragma once
// The output reader of a child: its standard-error pipe cut into lines (line_splitter.h), each
// line appended to the log.
#include <cstddef>
#include <memory>
#include <utility>

#include "service/hub/line_splitter.h"
#include "service/hub/log_ring.h"
#include "service/process/process.h"

namespace helper {

// Bytes read from the pipe at a time: a whole pipe buffer of a busy child in one read, so that a
// chatty child costs one system call per 64 KiB rather than per 8 KiB. Lines are cut at line
// feeds, never at reads, so the size changes nothing in what reaches the log.
inline constexpr std::size_t kCaptureBufferSize = std::size_t{64} * 1024;

// The body of an output reader: reads `pipe` in kCaptureBufferSize pieces until the stream ends
// (then the unterminated rest is appended too) or a read fails (then it is dropped), appending
// each line to `log`. Closes the pipe when it returns.
void capture_output(PipeReader pipe, LogRing& log);

// Starts capture_output on a detached thread of its own; false when no thread could be created
// (the pipe is closed then). The reader shares the ownership of `log`, so the log outlives it.
bool start_output_reader(PipeReader&& pipe, std::shared_ptr<LogRing> log);

}  // namespace helper
