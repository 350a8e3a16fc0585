#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../support/line_splitting.h"
#include "../tools/escapes.h"
#include "service/hub/output_capture.h"
#include "test_pipes.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::string_literals;

const std::string kReplacement = "\xEF\xBF\xBD";

// The lines a stream gives when it arrives in `chunks` and then ends.
std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  const auto emit = [&lines](std::string line) { lines.push_back(std::move(line)); };
  for (const auto& chunk : chunks) {
    splitting::feed(splitter, chunk, emit);
  }
  splitting::finish(splitter, emit);
  return lines;
}

// The same through an emitter that takes views, the form the output reader uses.
std::vector<std::string> split_as_views(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  LineSplitter splitter;
  const auto emit = [&lines](std::string_view line) { lines.emplace_back(line); };
  for (const auto& chunk : chunks) {
    splitting::feed(splitter, chunk, emit);
  }
  splitting::finish(splitter, [&lines](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

// The escapes of tests/data/line-cases.txt, those of the test child's scripts.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const std::size_t taken = test_escapes::decode_escape(text, i + 1, out);
    if (taken == 0) throw std::invalid_argument("bad escape in a line case: " + std::string(text));
    i += taken;
  }
  return out;
}

// " | "-separated items; "(none)" is no item, "(empty)" an empty one.
std::vector<std::string> items(std::string_view text) {
  std::vector<std::string> out;
  if (text == "(none)") return out;
  for (std::size_t at = 0;;) {
    const std::size_t bar = text.find(" | ", at);
    const std::string_view item = text.substr(at, bar == std::string_view::npos ? bar : bar - at);
    out.push_back(item == "(empty)" ? std::string() : unescape(item));
    if (bar == std::string_view::npos) return out;
    at = bar + 3;
  }
}

TEST(LineSplitter, CutsLinesAndRemovesTheirTerminators) {
  const std::string path = test::data_dir() + "/line-cases.txt";
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << path;
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t arrow = line.find(" => ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const auto chunks = items(std::string_view(line).substr(0, arrow));
    const auto lines = items(std::string_view(line).substr(arrow + 4));
    EXPECT_EQ(split(chunks), lines) << line;
    EXPECT_EQ(split_as_views(chunks), lines) << line;
    ++cases;
  }
  EXPECT_GT(cases, 20);
}

TEST(LineSplitter, ALongLineInPiecesStaysWhole) {
  const std::string long_line(20000, 'L');
  const std::vector<std::string> chunks{long_line.substr(0, 8192), long_line.substr(8192, 8192),
                                        long_line.substr(16384) + "\n"};
  EXPECT_EQ(split(chunks), std::vector<std::string>{long_line});
  EXPECT_EQ(split_as_views(chunks), std::vector<std::string>{long_line});
}

TEST(LineSplitter, AnyChunkingGivesTheSameLines) {
  const std::string stream = "first\r\nsecond\n\nthi\xE2\x82\xACrd\r\r\n\xFF\xFEgarbage\nlast\r";
  const auto whole = split({stream});
  ASSERT_EQ(whole.size(), 6u);
  for (std::size_t size = 1; size <= stream.size(); ++size) {
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < stream.size(); at += size) {
      chunks.push_back(stream.substr(at, size));
    }
    EXPECT_EQ(split(chunks), whole) << "chunk size " << size;
    EXPECT_EQ(split_as_views(chunks), whole) << "chunk size " << size;
  }
}

// Lines longer than kMaxLineBytes become pieces of at most that size, cut between characters;
// however the stream is chunked, the pieces are the same.
TEST(LineSplitter, CutsLongLinesIntoPiecesAtCharacterBoundaries) {
  const std::size_t max = kMaxLineBytes;
  const std::string e_acute = "\xC3\xA9";
  std::string accented = "a";
  for (std::size_t i = 0; i < max / 2; ++i) accented += e_acute;  // max + 1 bytes
  struct Case {
    std::string stream;
    std::vector<std::size_t> sizes;  // of the entries
  };
  const Case cases[] = {
      {std::string(max, 'a') + "\n", {max}},
      {std::string(max, 'a') + "\r\n", {max}},
      {std::string(8192, 'a') + "\n", {8192}},
      {std::string(max + 1, 'a') + "\n", {max, 1}},
      {std::string(max, 'a') + "\r\r\n", {max, 1}},
      {std::string(3 * max + 5, 'b'), {max, max, max, 5}},
      {accented + "\n", {max - 1, 2}},  // the character that would straddle the bound goes on
      {std::string(30000, '\xFF') + "\n", {max - 1, 3 * 30000 - (max - 1)}},  // each byte: U+FFFD
      {std::string(max - 1, 'c') + "\xE2\x82\xAC" + "\n", {max - 1, 3}},
  };
  for (const auto& c : cases) {
    const auto whole = split({c.stream});
    std::vector<std::size_t> sizes;
    for (const auto& line : whole) {
      EXPECT_LE(line.size(), max);
      sizes.push_back(line.size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.stream.size();
    for (const std::size_t chunk : {std::size_t{1000}, std::size_t{8192}, max + 3}) {
      std::vector<std::string> chunks;
      for (std::size_t at = 0; at < c.stream.size(); at += chunk) chunks.push_back(c.stream.substr(at, chunk));
      EXPECT_EQ(split(chunks), whole) << c.stream.size() << " in chunks of " << chunk;
      EXPECT_EQ(split_as_views(chunks), whole) << c.stream.size() << " in chunks of " << chunk;
    }
  }
}

TEST(LineSplitter, EmitsEachPieceOfALongLineAsSoonAsItIsSettled) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  const auto emit = [&lines](std::string line) { lines.push_back(std::move(line)); };
  for (int i = 0; i < 100; ++i) splitting::feed(splitter, std::string(8192, 'h'), emit);  // 800 KiB, no line feed
  EXPECT_EQ(lines.size(), 100u * 8192 / kMaxLineBytes);
  EXPECT_LT(splitter.pending(), kMaxLineBytes + 4);
  splitting::feed(splitter, "\nrest", emit);
  EXPECT_EQ(splitter.pending(), 4u);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines.back().size(), 100u * 8192 - 12 * kMaxLineBytes);
}

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubpartByOneReplacementCharacter) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = kReplacement;
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // valid, unchanged
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
      {"\x80", R},                               // a lone continuation byte
      {"\x80\x80", R + R},
      {"\xC0\xAF", R + R},  // overlong forms: C0 and C1 never start a sequence
      {"\xC1\xBF", R + R},
      {"\xE0\x80\x80", R + R + R},  // overlong three-byte form
      {"\xE0\x9F\xBF", R + R + R},
      {"\xED\xA0\x80", R + R + R},  // a surrogate
      {"\xF0\x8F\xBF\xBF", R + R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFE\xFF", R + R},
      {"\xE2\x82", R},         // truncated at the end: one subpart
      {"\xE2\x82z", R + "z"},  // ... followed by ASCII, which survives
      {"\xF0\x9F\x98", R},
      {"\xF0\x9F\x98z", R + "z"},
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // the breaking byte starts afresh
      {"\xC3\xC3\xA9", R + "\xC3\xA9"},
      // Unicode's own example of the recommended practice (chapter 3, U+FFFD substitution).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"caf\xE9", "caf" + R},  // Latin-1 / code page 1252
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
  }
}

TEST(DecodeUtf8Lossy, EveryTwoByteInputGivesValidText) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string bytes{static_cast<char>(a), static_cast<char>(b)};
      const std::string text = decode_utf8_lossy(bytes);
      EXPECT_EQ(decode_utf8_lossy(text), text) << a << " " << b;  // valid text is a fixed point
    }
  }
}

// The output capture over a real pipe (made as a child's is), written by the test.
struct CaptureRun {
  test::TestPipe pipe;
  std::shared_ptr<LogRing> log = std::make_shared<LogRing>();
  test::ReaderTracker readers;

  CaptureRun() {
    auto created = test::make_pipe();
    EXPECT_TRUE(std::holds_alternative<test::TestPipe>(created));
    pipe = std::move(std::get<test::TestPipe>(created));
    EXPECT_TRUE(readers.starter()(std::move(pipe.reader), log));
  }
  ~CaptureRun() { finish(); }
  void finish() {
    pipe.writer.close();
    EXPECT_TRUE(readers.wait_all_finished());
  }
};

TEST(CaptureOutput, AppendsEachLineAsItsLineFeedArrives) {
  CaptureRun run;
  ASSERT_TRUE(run.pipe.writer.write("first\r\nsec"));
  ASSERT_TRUE(test::wait_until([&] { return run.log->entries().size() == 1; }));
  EXPECT_EQ(test::log_text(*run.log), "first\n");
  ASSERT_TRUE(run.pipe.writer.write("ond\n\xFFthird\n"));
  ASSERT_TRUE(test::wait_until([&] { return run.log->entries().size() == 3; }));
  ASSERT_TRUE(run.pipe.writer.write("unterminated"));
  run.finish();
  EXPECT_EQ(test::lines_of(*run.log),
            (std::vector<std::string>{"first", "second", kReplacement + "third", "unterminated"}));
}

// A line that spans several reads is cut only at kMaxLineBytes, never where a read ends.
TEST(CaptureOutput, ReadsLinesLongerThanItsBuffer) {
  CaptureRun run;
  const std::string line(3 * kCaptureBufferSize + 17, 'q');
  ASSERT_TRUE(run.pipe.writer.write(line + "\n" + line));
  run.finish();
  std::vector<std::string> expected;
  for (int copy = 0; copy < 2; ++copy) {
    for (std::size_t at = 0; at < line.size(); at += kMaxLineBytes) expected.push_back(line.substr(at, kMaxLineBytes));
  }
  EXPECT_EQ(test::lines_of(*run.log), expected);
}

TEST(CaptureOutput, EndsQuietlyOnAnEmptyStream) {
  CaptureRun run;
  run.finish();
  EXPECT_EQ(test::log_text(*run.log), "");
}

}  // namespace
}  // namespace helper
