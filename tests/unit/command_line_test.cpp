#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "service/process/command_line.h"

namespace helper {
namespace {

// How CommandLineToArgvW and the C runtime split a command line whose program name is quoted and
// whose arguments use no "" inside quotes (the encoder never writes that form).
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 1;
  const auto close = line.find('"', 1);
  args.push_back(line.substr(1, close - 1));
  i = close + 1;
  bool in_arg = false;
  bool quoted = false;
  std::string arg;
  while (i < line.size()) {
    const char c = line[i];
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_arg) {
        args.push_back(arg);
        arg.clear();
        in_arg = false;
      }
      ++i;
      continue;
    }
    in_arg = true;
    if (c == '\\') {
      std::size_t count = 0;
      while (i < line.size() && line[i] == '\\') {
        ++count;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(count / 2, '\\');
        if (count % 2 == 1) {
          arg += '"';
          ++i;
        }
      } else {
        arg.append(count, '\\');
      }
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else {
      arg += c;
    }
    ++i;
  }
  if (in_arg) {
    args.push_back(arg);
  }
  return args;
}

// Every text of at most `longest` characters over `alphabet`, the empty one first.
std::vector<std::string> every_text(std::string_view alphabet, std::size_t longest) {
  std::vector<std::string> texts{""};
  for (std::size_t length = 1, begin = 0; length <= longest; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) {
        texts.push_back(texts[i] + c);
      }
    }
    begin = end;
  }
  return texts;
}

TEST(EncodeArgument, WritesOneArgumentByTheWindowsConvention) {
  struct Case {
    std::string arg;
    std::string encoded;
  };
  const Case cases[] = {
      {"a", "a"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"a b\\", "\"a b\\\\\""},
      {"a\\b", "a\\b"},
      {"a\\", "a\\"},  // not wrapped: a trailing backslash escapes nothing
      {"a\\\\ b\\\\", "\"a\\\\ b\\\\\\\\\""},
      {"\"", "\\\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"%PATH%&|<>^", "%PATH%&|<>^"},  // nothing else is special to the parser
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_argument(c.arg), c.encoded) << c.arg;
  }
  EXPECT_EQ(command_line("C:\\dir with blank\\p.exe", "a b"), "\"C:\\dir with blank\\p.exe\" \"a b\"");
}

TEST(EncodeArgument, EveryShortArgumentParsesBackExactly) {
  // Every text of up to 7 characters over the characters that matter.
  for (const auto& text : every_text("a \\\"\t", 7)) {
    const auto args = split_command_line(command_line("C:\\p.exe", text));
    ASSERT_EQ(args, (std::vector<std::string>{"C:\\p.exe", text})) << "[" << text << "]";
  }
}

TEST(EncodeBatchArgument, KeepsTheArgumentInsideQuotesForCmd) {
  struct Case {
    std::string arg;
    std::string encoded;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a", "\"a\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\"\"b\""},
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"a\\", "\"a\\\\\""},
      {"a\\b", "\"a\\b\""},
      {"%PATH%", "\"%%cd:~,%PATH%%cd:~,%\""},
      {"a\" & echo INJECTED & \"", "\"a\"\" & echo INJECTED & \"\"\""},
      {"a\"|echo INJECTED", "\"a\"\"|echo INJECTED\""},
      {"^!x!(x)<>", "\"^!x!(x)<>\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_batch_argument(c.arg), c.encoded) << c.arg;
  }
}

// The property cmd relies on: outside the final text's quote pairs there is nothing at all, so no
// character of the argument can act as an operator, and no % survives that could start a name.
TEST(EncodeBatchArgument, LeavesNoCharacterOutsideQuotes) {
  for (const auto& text : every_text("a\"\\%&|<>^ ", 5)) {
    const std::string encoded = encode_batch_argument(text);
    bool quoted = false;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      if (encoded[i] == '"') {
        quoted = !quoted;
      } else {
        ASSERT_TRUE(quoted) << "[" << text << "] -> " << encoded << " at " << i;
      }
    }
    EXPECT_FALSE(quoted) << "[" << text << "]";
    // After cmd's % expansion each % of the argument is back, alone.
    std::string expanded = encoded;
    for (auto at = expanded.find("%%cd:~,%"); at != std::string::npos; at = expanded.find("%%cd:~,%", at + 1)) {
      expanded.replace(at, 8, "%");
    }
    EXPECT_EQ(std::count(expanded.begin(), expanded.end(), '%'), std::count(text.begin(), text.end(), '%'));
  }
}

TEST(BatchCommandLine, QuotesTheScriptAndTheArgumentInsideOnePair) {
  EXPECT_EQ(batch_command_line("C:\\t\\run me.cmd", "x y"),
            "cmd.exe /e:ON /v:OFF /d /c \"\"C:\\t\\run me.cmd\" \"x y\"\"");
  EXPECT_EQ(batch_command_line("C:\\100%\\a.bat", ""),
            "cmd.exe /e:ON /v:OFF /d /c \"\"C:\\100%%cd:~,%\\a.bat\" \"\"\"");
}

TEST(IsBatchFile, LooksAtTheExtensionAfterTrailingDotsAndBlanks) {
  struct Case {
    std::string path;
    bool batch;
  };
  const Case cases[] = {
      {"C:\\x\\run.bat", true},
      {"C:\\x\\run.cmd", true},
      {"C:\\x\\RUN.BaT", true},
      {"run.CMD", true},
      {"C:\\x\\run.bat.", true},
      {"C:\\x\\run.cmd . .", true},
      {"C:\\x\\run.exe", false},
      {"C:\\x\\run.bat.exe", false},
      {"C:\\x\\runbat", false},
      {"C:\\x\\run.bats", false},
      {"...", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_batch_file(c.path), c.batch) << c.path;
  }
}

}  // namespace
}  // namespace helper
