// Fuzzes the cutting of a child's standard error into log lines. The first byte seeds how the
// rest is split into reads; the lines must not depend on that split, must match a plain
// reference (split at LF, one CR before it dropped, the unterminated rest kept), must be valid
// UTF-8 without LF, and each must be what an independent maximal-subpart decoder makes of it,
// cut into pieces of at most 65,536 bytes between decoded characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../support/line_splitting.h"
#include "service/hub/line_splitter.h"

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "invariant broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Length of the longest prefix of `bytes` that could begin a well-formed sequence, and whether
// that prefix is a whole sequence. Written as the ranges of Unicode's table 3-7, row by row.
struct Prefix {
  std::size_t length;
  bool complete;
};

Prefix well_formed_prefix(std::string_view bytes) {
  struct Row {
    unsigned char ranges[4][2];
    std::size_t size;
  };
  static const Row rows[] = {
      {{{0x00, 0x7F}}, 1},
      {{{0xC2, 0xDF}, {0x80, 0xBF}}, 2},
      {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}, 3},
      {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
      {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}, 3},
      {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}, 3},
      {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
      {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
      {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}, 4},
  };
  Prefix best{0, false};
  for (const auto& row : rows) {
    std::size_t matched = 0;
    while (matched < row.size && matched < bytes.size()) {
      const auto byte = static_cast<unsigned char>(bytes[matched]);
      if (byte < row.ranges[matched][0] || byte > row.ranges[matched][1]) {
        break;
      }
      ++matched;
    }
    if (matched > best.length) {
      best = {matched, matched == row.size};
    }
  }
  return best;
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Prefix prefix = well_formed_prefix(text);
    if (!prefix.complete) {
      return false;
    }
    text.remove_prefix(prefix.length);
  }
  return true;
}

// A line as the log receives it: decoded, and cut greedily into pieces of at most 65,536 bytes
// between decoded units (a whole character, or one U+FFFD for an ill-formed subpart).
void push_reference_line(std::vector<std::string>& lines, std::string_view line) {
  constexpr std::size_t kMax = 65536;
  std::string piece;
  do {
    const Prefix prefix = well_formed_prefix(line);
    const std::size_t raw = prefix.length == 0 ? 1 : prefix.length;
    const std::string unit = prefix.complete ? std::string(line.substr(0, raw)) : "\xEF\xBF\xBD";
    if (!line.empty() && piece.size() + unit.size() > kMax) {
      lines.push_back(std::move(piece));
      piece.clear();
    }
    if (!line.empty()) {
      piece += unit;
      line.remove_prefix(raw);
    }
  } while (!line.empty());
  lines.push_back(std::move(piece));
}

std::vector<std::string> reference_lines(std::string_view stream) {
  std::vector<std::string> lines;
  for (auto end = stream.find('\n'); end != std::string_view::npos; end = stream.find('\n')) {
    std::string_view line = stream.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    push_reference_line(lines, line);
    stream.remove_prefix(end + 1);
  }
  if (!stream.empty()) {
    push_reference_line(lines, stream);
  }
  return lines;
}

// The lines the splitter emits, read in pieces chosen by `seed` (0: all at once).
template <class Emit>
void feed_all(helper::LineSplitter& splitter, std::string_view stream, std::uint32_t seed, Emit& emit) {
  if (seed == 0) {
    helper::splitting::feed(splitter, stream, emit);
    return;
  }
  std::uint32_t state = seed * 2654435761u + 1;
  while (!stream.empty()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const std::size_t size = state % 67;  // now and then an empty read
    const auto piece = stream.substr(0, size);
    helper::splitting::feed(splitter, piece, emit);
    stream.remove_prefix(piece.size());
  }
}

std::vector<std::string> split(std::string_view stream, std::uint32_t seed) {
  std::vector<std::string> lines;
  helper::LineSplitter splitter;
  const auto emit = [&lines](std::string line) { lines.push_back(std::move(line)); };
  feed_all(splitter, stream, seed, emit);
  helper::splitting::finish(splitter, emit);
  return lines;
}

// The same through an emitter that takes views, the form the output reader uses.
std::vector<std::string> split_as_views(std::string_view stream, std::uint32_t seed) {
  std::vector<std::string> lines;
  helper::LineSplitter splitter;
  const auto emit = [&lines](std::string_view line) { lines.emplace_back(line); };
  feed_all(splitter, stream, seed, emit);
  helper::splitting::finish(splitter, [&lines](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::uint32_t seed = data[0];
  // Inputs are short; an odd seed puts a run of "a" before them that ends just before the 64 KiB
  // cut, so that the input's own bytes (characters, ill-formed sequences, CR, LF) meet the cut.
  std::string padded;
  if ((seed & 1) != 0) padded.assign(65536 - 8 - (seed >> 1) % 32, 'a');
  padded.append(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string_view stream(padded);

  const auto whole = split(stream, 0);
  if (split(stream, seed + 1) != whole) broken("lines depend on how the stream is read", stream);
  if (split_as_views(stream, seed + 1) != whole) broken("lines emitted as views differ", stream);
  if (whole != reference_lines(stream)) broken("lines differ from the reference", stream);
  for (const auto& line : whole) {
    if (line.size() > 65536) broken("line longer than the bound", line.substr(0, 64));
    if (line.find('\n') != std::string::npos) broken("line feed inside a line", line);
    if (!valid_utf8(line)) broken("line is not valid UTF-8", line);
    if (helper::decode_utf8_lossy(line) != line) broken("decoding valid text changed it", line);
  }
  if (valid_utf8(stream) && helper::decode_utf8_lossy(stream) != stream) broken("valid stream changed", stream);
  return 0;
}
