// The start body's reader: every case of tests/data/json-cases.jsonl, plus what the file does
// not cover (depth, number and string rendering, the body table of the start route).
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "service/api/start_params.h"
#include "test_paths.h"

namespace {

using helper::read_start_params;
using helper::StartParams;

// ---- reading the case file: one flat JSON object of strings and booleans per line ----

void append_utf8(std::string& out, std::uint32_t cp) {
  // The value's range decides the length: the first byte's high bits announce how many bytes
  // follow, and each following byte carries six bits under the mark 0x80. Values below 0x80 are
  // their own single byte, U+0000 included, so a decoded NUL lands in the string as a real byte.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 gives F0 9F 98 80: the top three bits are 0, then 0x1F, 0x18 and 0x00 follow in
    // groups of six.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A deliberately small parser, independent of the code under test; it throws on anything it
// does not expect, which fails the test with the line's text.
class CaseLineParser {
 public:
  // Keeps a view and not a copy, so the line's text has to outlive the parser. The test parses
  // within the same expression, while its line buffer is still unchanged.
  explicit CaseLineParser(std::string_view line) : s_(line) {}

  // Reads one object from the cursor and returns right after its closing brace without looking at
  // what follows, so a carriage return left at the line's end by the binary read does not matter.
  // The cursor is not rewound: one parser serves one call.
  std::map<std::string, std::string> parse() {
    std::map<std::string, std::string> fields;
    expect('{');
    ws();
    // An empty object returns here because the loop below insists on a key. The same holds after a
    // comma, so {"a":"b",} throws.
    if (peek() == '}') return fields;
    for (;;) {
      ws();
      std::string key = string();
      ws();
      expect(':');
      ws();
      // Peek has thrown if the line ended, so the position given to substr is inside the text.
      // Close to the end substr returns fewer characters, which then fail to match.
      if (peek() == '"') {
        fields[key] = string();
      } else if (s_.substr(i_, 4) == "true") {
        fields[key] = "true";
        i_ += 4;
      } else if (s_.substr(i_, 5) == "false") {
        fields[key] = "false";
        i_ += 5;
      } else {
        throw std::runtime_error("unexpected value");
      }
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return fields;
    }
  }

 private:
  char peek() const {
    if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
    return s_[i_];
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++i_;
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  std::uint32_t hex4() {
    // The cursor never passes the end, since it moves only over characters already seen, so this
    // unsigned subtraction cannot wrap.
    if (s_.size() - i_ < 4) throw std::runtime_error("short \\u escape");
    const std::uint32_t v = static_cast<std::uint32_t>(std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16));
    i_ += 4;
    return v;
  }
  // Called with the cursor on the opening quote and leaves it behind the closing one. Escapes come
  // back decoded; other bytes, raw UTF-8 and control characters among them, are copied unchanged.
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      const char c = peek();
      ++i_;
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            expect('\\');
            expect('u');
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          throw std::runtime_error("bad escape");
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Turns six-bit digits into bytes through a small bit buffer. For e30= the digits are 30, 55 and
// 52: after two, 12 bits are held and the top 8 give 123, the character {; 4 bits stay, the third
// digit makes 10, and the next 8 give 125, the character }.
std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Spent bits are not cleared: they move up and drop out of the unsigned value, and the mask
  // below ignores them. At most 12 bits are pending at one time, so 32 are plenty.
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    // Padding ends the text. Bits still held at that point, two in the example above, are dropped,
    // as they do not fill a byte.
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) throw std::runtime_error("bad base64");
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// What a test expects: the record, or the whole message with its position.
using Outcome = std::variant<StartParams, std::string>;

// Both sides are turned into text so that one comparison covers record and error alike and a
// failure prints something readable. The leading word keeps a record from equalling a message.
std::string show(const Outcome& outcome) {
  if (const auto* params = std::get_if<StartParams>(&outcome)) {
    return "ok path=\"" + params->path + "\" arg=\"" + params->arg + "\"";
  }
  return "error \"" + std::get<std::string>(outcome) + "\"";
}

void expect_outcome(std::string_view body, const Outcome& expected, const std::string& label) {
  const Outcome actual = read_start_params(body);
  EXPECT_EQ(show(actual), show(expected)) << label;
}

Outcome ok(std::string path, std::string arg) { return StartParams{std::move(path), std::move(arg)}; }
Outcome error(std::string message) { return message; }

TEST(JsonReader, EveryCaseOfTheCaseFile) {
  const std::string path = helper::test::data_dir() + "/json-cases.jsonl";
  std::ifstream file(path, std::ios::binary);
  // Fatal, since with no file the loop would have nothing to read and the real cause would be
  // hidden behind the count check.
  ASSERT_TRUE(file) << "cannot open " << path;
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    std::map<std::string, std::string> fields;
    try {
      fields = CaseLineParser(line).parse();
    } catch (const std::exception& e) {
      // Records the failure and moves on, so one malformed line does not hide the results of the
      // rest. The line is not counted as a case.
      ADD_FAILURE() << "unreadable case line (" << e.what() << "): " << line;
      continue;
    }
    // Indexing the map yields an empty string for a field the line leaves out, so an error case
    // need not carry path and arg, nor a good one an error text.
    const std::string name = fields["name"];
    const std::string body = base64_decode(fields["body_b64"]);
    const Outcome expected = fields["ok"] == "true" ? ok(fields["path"], fields["arg"]) : error(fields["error"]);
    expect_outcome(body, expected, name);
    ++cases;
  }
  // A floor rather than an exact count: cases may be added freely, while a truncated or emptied
  // file, which would otherwise pass, fails here.
  EXPECT_GE(cases, 290);
}

// ---- beyond the file ----

struct Case {
  std::string body;
  Outcome expected;
};

void run_table(const std::vector<Case>& cases) {
  for (const Case& c : cases) expect_outcome(c.body, c.expected, "body: " + c.body);
}

// Columns are the count of bytes read on the line. In {"path":1,"arg":"b"} the prefix {"path": has
// 8 bytes, so the integer's one digit is at column 9. A missing field is reported at the closing
// brace, column 12 for {"path":"a"}.
TEST(JsonReader, TheStartRoutesBodyTable) {
  // The duplicate rows pin a finer rule: with a colon next, the column is the byte just before it,
  // 18 in {"path":"a","path":, or 19 with a space in between. If another byte comes instead, that
  // byte counts: a brace after the second key gives 19, or 20 after a space.
  run_table({
      {"", error("EOF while parsing a value at line 1 column 0")},
      {"{}", error("missing field `path` at line 1 column 2")},
      {R"({"path":"a"})", error("missing field `arg` at line 1 column 12")},
      {R"({"path":1,"arg":"b"})", error("invalid type: integer `1`, expected a string at line 1 column 9")},
      {R"({"path":"a","path":"b","arg":""})", error("duplicate field `path` at line 1 column 18")},
      {R"({"path":"a","arg":"b"}x)", error("trailing characters at line 1 column 23")},
      {R"(["a"])", error("invalid length 1, expected struct StartParams with 2 elements at line 1 column 5")},
      {R"(["a","b"])", ok("a", "b")},
      {R"({"arg":"b","x":{"y":[1,null]},"path":"a"})", ok("a", "b")},
      {"\xEF\xBB\xBF"
       R"({"path":"a","arg":"b"})",
       error("expected value at line 1 column 1")},
      // The examples given with the reader's rules.
      {R"({"path":[],"arg":"b"})", error("invalid type: sequence, expected a string at line 1 column 8")},
      {R"({"p\u0061th":"a","path":"b"})", error("duplicate field `path` at line 1 column 23")},
      {R"("\u0007")", error("invalid type: string \"\\u{7}\", expected struct StartParams at line 1 column 8")},
      {R"({"path":"a","path":)", error("duplicate field `path` at line 1 column 18")},
      {R"({"path":"a","path" :)", error("duplicate field `path` at line 1 column 19")},
      {R"({"path":"a","path"})", error("duplicate field `path` at line 1 column 19")},
      {R"({"path":"a","path" })", error("duplicate field `path` at line 1 column 20")},
      {"{\"x\":\"a\nb\"}",
       error("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7")},
      {R"({"path":"C:\\Program Files\\x.exe","arg":""})", ok("C:\\Program Files\\x.exe", "")},
      {R"({"path":"","arg":""})", ok("", "")},
  });
}

// Depth costs one bit per level and no stack: a million brackets in an ignored member.
TEST(JsonReader, IgnoredValuesNestToAnyDepth) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string open_arrays(kDepth, '[');
  const std::string close_arrays(kDepth, ']');
  std::string open_objects;
  std::string close_objects(kDepth, '}');
  open_objects.reserve(kDepth * 5);
  for (std::size_t i = 0; i < kDepth; ++i) open_objects += "{\"a\":";
  std::string mixed_open;
  std::string mixed_close;
  // One round adds two levels, an array and an object, so half of kDepth rounds reach kDepth. The
  // closing text can be appended in the same order because the repeated pair }] closes the object
  // before its array.
  for (std::size_t i = 0; i < kDepth / 2; ++i) {
    mixed_open += "[{\"k\":";
    mixed_close += "}]";
  }
  // Follows the ignored member with the two required fields, so a reader that lost its level count
  // in the brackets would not find path and arg.
  const std::string tail = R"(,"path":"p","arg":"a"})";
  // The prefix {"x": has 5 bytes and each open bracket one, so input that stops after the brackets
  // ends at column 1000005.
  const std::string col = std::to_string(5 + kDepth);

  expect_outcome(R"({"x":)" + open_arrays + "1" + close_arrays + tail, ok("p", "a"), "arrays");
  expect_outcome(R"({"x":)" + open_arrays + close_arrays + tail, ok("p", "a"), "empty arrays");
  expect_outcome(R"({"x":)" + open_objects + "null" + close_objects + tail, ok("p", "a"), "objects");
  expect_outcome(R"({"x":)" + mixed_open + "[]" + mixed_close + tail, ok("p", "a"), "mixed");
  // Unterminated, or closed with the wrong bracket at the deepest level.
  expect_outcome(R"({"x":)" + open_arrays, error("EOF while parsing a list at line 1 column " + col),
                 "unterminated arrays");
  expect_outcome(R"({"x":)" + open_arrays + "1}",
                 error("expected `,` or `]` at line 1 column " + std::to_string(5 + kDepth + 2)), "wrong bracket");
  // Each level takes 5 bytes here: 5 + 5000000 + 1 = 5000006, the digit on which the input ends.
  expect_outcome(R"({"x":)" + open_objects + "1",
                 error("EOF while parsing an object at line 1 column " + std::to_string(5 + 5 * kDepth + 1)),
                 "unterminated objects");
  // Where the value is typed, nesting is refused at the first bracket.
  expect_outcome(R"({"path":)" + open_arrays, error("invalid type: sequence, expected a string at line 1 column 8"),
                 "path");
  expect_outcome(open_arrays, error("invalid type: sequence, expected a string at line 1 column 1"), "top level");
  // Depth does not leak from one ignored member into the next.
  expect_outcome(R"({"x":[[[1]]],"y":{"a":[{}]},"path":"p","arg":"a"})", ok("p", "a"), "siblings");
}

// How a number found where a string belongs is named: integers as such, everything else as the
// shortest double that reads back the same, in plain or scientific layout by its exponent.
TEST(JsonReader, NumbersAreNamedByTheirValue) {
  // Many pairs sit on a border. 18446744073709551615 is the largest unsigned 64-bit value and one
  // more turns into a double; -9223372036854775808 is the signed border below. -0 is a double
  // because an integer would lose the sign. Plain layout holds at 1e15 and 1e-5 and gives way at
  // 1e16 and 1e-6. 9007199254740993.0 lies halfway between two doubles and goes to the even one,
  // and 2e-324 is less than half the smallest double above zero.
  const std::vector<std::pair<std::string, std::string>> numbers = {
      {"0", "integer `0`"},
      {"7", "integer `7`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"-0", "floating point `-0.0`"},
      {"0.0", "floating point `0.0`"},
      {"-0e5", "floating point `-0.0`"},
      {"0e999999999999999999999", "floating point `0.0`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "floating point `0.0`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"1e5", "floating point `100000.0`"},
      {"1E+2", "floating point `100.0`"},
      {"123456789.0", "floating point `123456789.0`"},
      {"1e15", "floating point `1000000000000000.0`"},
      {"9007199254740993.0", "floating point `9007199254740992.0`"},
      {"1e16", "floating point `1e16`"},
      {"12345678901234567", "integer `12345678901234567`"},
      {"12345678901234567.0", "floating point `1.2345678901234568e16`"},
      {"1.5", "floating point `1.5`"},
      {"12.34", "floating point `12.34`"},
      {"123.456e-2", "floating point `1.23456`"},
      {"0.5", "floating point `0.5`"},
      {"0.0025", "floating point `0.0025`"},
      {"1e-5", "floating point `0.00001`"},
      {"0.0000123", "floating point `0.0000123`"},
      {"1e-6", "floating point `1e-6`"},
      {"1.5e-6", "floating point `1.5e-6`"},
      {"1e-7", "floating point `1e-7`"},
      {"1e20", "floating point `1e20`"},
      {"-2.5e20", "floating point `-2.5e20`"},
      {"5e-324", "floating point `5e-324`"},
      {"2e-324", "floating point `0.0`"},
      {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
      {"0.1e1", "floating point `1.0`"},
      {"100e-2", "floating point `1.0`"},
  };
  for (const auto& [number, named] : numbers) {
    // The error is placed at the number's last byte: 8 bytes of prefix plus 5 for 12.34 make
    // column 13.
    const std::size_t column = std::string(R"({"path":)").size() + number.size();
    expect_outcome(R"({"path":)" + number + R"(,"arg":"b"})",
                   error("invalid type: " + named + ", expected a string at line 1 column " + std::to_string(column)),
                   number);
    expect_outcome(number,
                   error("invalid type: " + named + ", expected struct StartParams at line 1 column " +
                         std::to_string(number.size())),
                   number);
  }
  // Too large for a double, however it is written.
  for (const std::string& number :
       std::vector<std::string>{"1e309", "-1e309", "1.8e308", "1e99999999999999999999999", std::string(400, '9'),
                                "0." + std::string(500, '0') + "1e1000"}) {
    // Digits and exponent count together: 400 nines overflow with no exponent at all, while 500
    // zeros after the point followed by 1e1000 still leave 1e499.
    expect_outcome(number, error("number out of range at line 1 column " + std::to_string(number.size())), number);
  }
  // Ignored numbers are only checked for their form.
  expect_outcome(R"({"x":1e99999,"y":-)" + std::string(1000, '9') + R"(,"path":"p","arg":"a"})", ok("p", "a"),
                 "ignored");
  // An ignored number cut off by the end is an invalid number, reported at the last byte, whereas
  // 1. as the whole body is an unexpected end in RulesBeyondTheCaseFile.
  expect_outcome(R"({"x":1.)", error("invalid number at line 1 column 7"), "ignored at end");
  expect_outcome(R"({"x":-)", error("invalid number at line 1 column 6"), "ignored minus at end");
  expect_outcome(R"({"x":1e+)", error("invalid number at line 1 column 8"), "ignored exponent");
  // Column 7 is the digit after the zero, the first byte that breaks the form.
  expect_outcome(R"({"x":01})", error("invalid number at line 1 column 7"), "ignored zero");
}

// A string found where the record belongs is quoted with its invisible, ambiguous and combining
// characters escaped.
TEST(JsonReader, StringsAreQuotedWithEscapes) {
  const std::vector<std::pair<std::string, std::string>> strings = {
      {R"("")", R"("")"},
      {R"("plain text")", R"("plain text")"},
      {R"("q\"b\\s\/")", R"("q\"b\\s/")"},
      {R"("'")", R"("'")"},
      {R"("\t\r\n\u0000")", R"("\t\r\n\0")"},
      {R"("\b\f\u001b\u007f")", R"("\u{8}\u{c}\u{1b}\u{7f}")"},
      {R"("\u0080\u009f\u00a0")", R"("\u{80}\u{9f}\u{a0}")"},
      {R"("\u00ad")", R"("\u{ad}")"},                                // soft hyphen, Cf
      {R"("a\u0301")", R"("a\u{301}")"},                             // combining acute, Grapheme_Extend
      {"\"\xE2\x80\x8D\"", R"("\u{200d}")"},                         // zero-width joiner, Cf
      {"\"\xE3\x80\x80\"", R"("\u{3000}")"},                         // ideographic space, Zs
      {R"("\u2028\u2029")", R"("\u{2028}\u{2029}")"},                // Zl, Zp
      {R"("\ue000\uf8ff")", R"("\u{e000}\u{f8ff}")"},                // private use
      {R"("\ufdd0\ufffe\uffff")", R"("\u{fdd0}\u{fffe}\u{ffff}")"},  // noncharacters, Cn
      {R"("\ufe0f")", R"("\u{fe0f}")"},                              // variation selector
      {R"("\udb40\udd00")", R"("\u{e0100}")"},                       // supplementary variation selector
      {R"("\udb40\udc01")", R"("\u{e0001}")"},                       // language tag, Cf
      {R"("\udbff\udfff")", R"("\u{10ffff}")"},                      // private use plane 16
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},                 // emoji stay as they are
      {"\"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\"", "\"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\""},
      {"\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB\"", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBB\""},
      {R"("\u0378")", R"("\u{378}")"},      // unassigned
      {R"("\ufffd")", "\"\xEF\xBF\xBD\""},  // replacement character, So
      {R"("\u00b7 ")", "\"\xC2\xB7 \""},
  };
  for (const auto& [body, quoted] : strings) {
    // The string is the entire body, so the column, its size in bytes, is that of the closing
    // quote.
    expect_outcome(body,
                   error("invalid type: string " + quoted + ", expected struct StartParams at line 1 column " +
                         std::to_string(body.size())),
                   body);
  }
}

// The rules hold beyond the cases of the file.
TEST(JsonReader, RulesBeyondTheCaseFile) {
  run_table({
      // Positions count bytes; CR is an ordinary byte.
      {"{\"path\":\"\xC3\xA9\",\"arg\":1}", error("invalid type: integer `1`, expected a string at line 1 column 20")},
      {"\r\n\r\n{\"path\"\r\n:1}", error("invalid type: integer `1`, expected a string at line 4 column 2")},
      // Record errors come after the closing bracket when it is next.
      {R"({"arg":"b"  })", error("missing field `path` at line 1 column 13")},
      {R"({"path":"a","arg":"b","arg")", error("duplicate field `arg` at line 1 column 27")},
      {R"([ ])", error("invalid length 0, expected struct StartParams with 2 elements at line 1 column 3")},
      {R"(["a" ,"b" , ])", error("trailing comma at line 1 column 13")},
      {R"(["a","b",)", error("trailing characters at line 1 column 9")},
      {R"(["a","b" x)", error("trailing characters at line 1 column 10")},
      {R"(["a",])", error("trailing comma at line 1 column 6")},
      {R"(["a" "b"])", error("expected `,` or `]` at line 1 column 6")},
      {R"(["a","b"] )", ok("a", "b")},
      // Keys are compared after decoding; unknown keys may repeat.
      {R"({"\u0070ath":"p","\u0061rg":"a","x":1,"x":[]})", ok("p", "a")},
      {R"({"path":"p","arg":"a","PATH":1})", ok("p", "a")},
      // Escapes decode; surrogate pairs join; \u0000 is a character like any other.
      {R"({"path":"\"\\\/\b\f\n\r\t","arg":"\u00e9\ud83d\ude00\u0000"})",
       ok("\"\\/\b\f\n\r\t", std::string("\xC3\xA9\xF0\x9F\x98\x80\0", 7))},
      {R"({"path":"\ud800\u0041","arg":""})", error("lone leading surrogate in hex escape at line 1 column 21")},
      {R"({"path":"\ud800\ud800","arg":""})", error("lone leading surrogate in hex escape at line 1 column 21")},
      {R"({"path":"\ud800x","arg":""})", error("unexpected end of hex escape at line 1 column 16")},
      {R"({"path":"\ud800\n","arg":""})", error("unexpected end of hex escape at line 1 column 17")},
      {R"({"path":"\ud800\)", error("EOF while parsing a string at line 1 column 16")},
      {R"({"path":"\ud800\u12)", error("EOF while parsing a string at line 1 column 19")},
      {R"({"path":"\u12x)", error("EOF while parsing a string at line 1 column 14")},
      {R"({"path":"\uXYZW","arg":""})", error("invalid escape at line 1 column 15")},
      // UTF-8 is checked at the closing quote: overlong, surrogate, truncated, too large.
      {"{\"path\":\"\xC1\xBF\",\"arg\":\"\"}", error("invalid unicode code point at line 1 column 12")},
      {"{\"path\":\"\xED\xA0\x80\",\"arg\":\"\"}", error("invalid unicode code point at line 1 column 13")},
      {"{\"path\":\"\xE6\x97\",\"arg\":\"\"}", error("invalid unicode code point at line 1 column 12")},
      {"{\"path\":\"\xF4\x8F\xBF\xBF\",\"arg\":\"\"}", ok("\xF4\x8F\xBF\xBF", "")},
      {"{\"path\":\"\xF0\x8F\xBF\xBF\",\"arg\":\"\"}", error("invalid unicode code point at line 1 column 14")},
      {"{\"path\":\"a\xC3\\n\",\"arg\":\"\"}", error("invalid unicode code point at line 1 column 14")},
      // Ignored values: strings are not checked for UTF-8 or surrogates, nested keys likewise.
      {"{\"x\":{\"\xFF\\udc00\":\"\\ud800\xC0\"},\"path\":\"p\",\"arg\":\"a\"}", ok("p", "a")},
      {"{\"x\":[\"\\q\"]}", error("invalid escape at line 1 column 9")},
      {"{\"x\":[\"a\x1F\"]}",
       error("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8")},
      {R"({"x":[1,])", error("expected value at line 1 column 9")},
      {R"({"x":[1 )", error("EOF while parsing a list at line 1 column 8")},
      {R"({"x":[)", error("EOF while parsing a list at line 1 column 6")},
      {R"({"x":{)", error("EOF while parsing an object at line 1 column 6")},
      {R"({"x":{1:2})", error("key must be a string at line 1 column 7")},
      {R"({"x":{"a" 1})", error("expected `:` at line 1 column 11")},
      {R"({"x":{"a":1 )", error("EOF while parsing an object at line 1 column 12")},
      {R"({"x":{"a":1,)", error("EOF while parsing a value at line 1 column 12")},
      {R"({"x":{"a":1])", error("expected `,` or `}` at line 1 column 12")},
      {R"({"x":nul)", error("EOF while parsing a value at line 1 column 8")},
      {R"({"x":falsy)", error("expected ident at line 1 column 10")},
      {R"({"x":})", error("expected value at line 1 column 6")},
      {R"({"x":)", error("EOF while parsing a value at line 1 column 5")},
      // Literals and numbers read whole before their type is named.
      {"nulL", error("expected ident at line 1 column 4")},
      {"  false  ", error("invalid type: boolean `false`, expected struct StartParams at line 1 column 7")},
      {"-", error("EOF while parsing a value at line 1 column 1")},
      {"1.", error("EOF while parsing a value at line 1 column 2")},
      {"1.e5", error("invalid number at line 1 column 3")},
      {"1e+", error("EOF while parsing a value at line 1 column 3")},
      {"1e-x", error("invalid number at line 1 column 4")},
      {"-0 x", error("invalid type: floating point `-0.0`, expected struct StartParams at line 1 column 2")},
      {"\"a\" x", error("invalid type: string \"a\", expected struct StartParams at line 1 column 3")},
      {"\"\xFF\" x", error("invalid unicode code point at line 1 column 3")},
  });
}

}  // namespace
