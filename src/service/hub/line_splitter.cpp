#include "service/hub/line_splitter.h"

#include <cstdint>
#include <cstring>

namespace helper {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// A line buffer that once held a huge line gives its memory back instead of keeping it for the
// life of the reader.
constexpr std::size_t kRetainedLineCapacity = 64 * 1024;

// The end of the run of ASCII bytes that starts at `from`: eight bytes at a time, since a child's
// output is mostly ASCII and this scan is the capture's inner loop.
std::size_t ascii_run_end(std::string_view bytes, std::size_t from) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (from + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + from, 8);
    if ((word & kHighBits) != 0) {
      break;
    }
    from += 8;
  }
  while (from < bytes.size() && static_cast<unsigned char>(bytes[from]) < 0x80) {
    ++from;
  }
  return from;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 1);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (const std::size_t ascii_end = ascii_run_end(bytes, i); ascii_end != i) {
      out.append(bytes.data() + i, ascii_end - i);
      i = ascii_end;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Well-formed sequences (Unicode, table 3-7): the lead byte fixes the number of trailing
    // bytes and the range of the first one; later ones are always 80..BF.
    std::size_t trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead == 0xE0) {
      trailing = 2;
      low = 0xA0;  // no overlong forms
    } else if (lead == 0xED) {
      trailing = 2;
      high = 0x9F;  // no surrogates
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      trailing = 2;
    } else if (lead == 0xF0) {
      trailing = 3;
      low = 0x90;  // no overlong forms
    } else if (lead == 0xF4) {
      trailing = 3;
      high = 0x8F;  // nothing above U+10FFFF
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      trailing = 3;
    } else {
      // 80..C1 and F5..FF never start a sequence: each is a subpart of its own.
      out += kReplacementCharacter;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    std::size_t matched = 0;
    while (matched < trailing && end < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[end]);
      if (byte < low || byte > high) {
        break;
      }
      ++end;
      ++matched;
      low = 0x80;
      high = 0xBF;
    }
    if (matched == trailing) {
      out.append(bytes.data() + i, end - i);
    } else {
      // The bytes so far are the maximal subpart; the byte that broke it starts afresh.
      out += kReplacementCharacter;
    }
    i = end;
  }
  return out;
}

bool LineSplitter::is_ascii(std::string_view bytes) { return ascii_run_end(bytes, 0) == bytes.size(); }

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
