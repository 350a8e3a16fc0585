#include "service/hub/line_splitter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace helper {

namespace {

// A line buffer that once held a huge line gives its memory back instead of keeping it for the
// life of the reader.
constexpr std::size_t kRetainedLineCapacity = std::size_t{64} * 1024;

}  // namespace

std::size_t LineSplitter::cut_point(std::string_view line) {
  // Decoding at most triples a line (one ill-formed byte becomes a 3-byte U+FFFD).
  if (line.size() <= kMaxLineBytes / kReplacementCharacter.size()) return line.size();
  std::size_t i = 0;
  std::size_t decoded = 0;
  while (i < line.size()) {
    const std::size_t ascii = std::min(ascii_run_end(line, i) - i, kMaxLineBytes - decoded);
    i += ascii;
    decoded += ascii;
    if (i == line.size() || decoded == kMaxLineBytes) return i;
    std::size_t next = i;
    char32_t cp = 0;
    const std::size_t size = next_code_point(line, next, cp) ? next - i : kReplacementCharacter.size();
    if (decoded + size > kMaxLineBytes) return i;
    decoded += size;
    i = next;
  }
  return i;
}

void LineSplitter::clear_line() {
  line_.clear();
  if (line_.capacity() > kRetainedLineCapacity) {
    std::string().swap(line_);
  }
}

}  // namespace helper
