#include "service/hub/line_splitter.h"

#include <cstdint>
#include <cstring>

namespace helper {

namespace {

// A line buffer that once held a huge line gives its memory back instead of keeping it for the
// life of the reader.
constexpr std::size_t kRetainedLineCapacity = 64 * 1024;

}  // namespace

std::string LineSplitter::take_line() {
  std::string line = decode_utf8_lossy(line_);
  clear_line();
  return line;
}

void LineSplitter::clear_line() {
  line_.clear();
  if (line_.capacity() > kRetainedLineCapacity) {
    std::string().swap(line_);
  }
}

}  // namespace helper
