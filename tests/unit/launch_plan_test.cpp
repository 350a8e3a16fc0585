/*
 * Checks how a requested path and argument become a launch plan or a refusal, for Windows and for
 * POSIX, and how a PATH value is split and filtered. Each planning test hands the planner a search
 * made of directories in order and a callback that plays the file system by answering from a fixed
 * set of names. The result is flattened to one line of text, and each table row compares that
 * line, so a row fixes the program, the command line or the refusal wording at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <variant>

#include "service/process/launch_plan.h"

namespace helper {
namespace {

using namespace std::string_literals;

// The outcome of a plan as one text: "app | command line" or "refused: message".
std::string outcome(const PlanResult& plan) {
  if (const auto* refusal = std::get_if<LaunchRefusal>(&plan)) {
    return "refused: " + refusal->message;
  }
  const auto& launch = std::get<LaunchPlan>(plan);
  std::string text =
      launch.command_line.empty() ? launch.application : launch.application + " | " + launch.command_line;
  // An unexpected script or command line would lengthen the text, so rows that show neither also
  // assert that both are empty.
  if (!launch.batch_script.empty()) {
    text += " | script " + launch.batch_script;
  }
  return text;
}

// The directories stand in search order. The last one ends in a separator and the others do not,
// so the rows also cover joining without a doubled backslash. The set is moved into the callback,
// which keeps it alive after this function returns.
WindowsSearch windows_search(std::set<std::string> files) {
  return WindowsSearch{{"C:\\svc", "C:\\Windows\\system32", "C:\\Windows", "D:\\tools\\"},
                       "C:\\Windows\\system32",
                       [files = std::move(files)](std::string path) {
                         // Changes the lookup's own copy: E:/x/prog.exe is found as E:\x\prog.exe,
                         // while the expected plan keeps the slashes of the request.
                         std::replace(path.begin(), path.end(), '/', '\\');  // Windows accepts both
                         return files.count(path) != 0;
                       }};
}

TEST(PlanWindowsLaunch, ChecksInOrderAndResolvesTheProgram) {
  const auto search =
      windows_search({"C:\\svc\\svc-tool.exe", "C:\\Windows\\system32\\where.exe", "C:\\Windows\\notepad.exe",
                      "D:\\tools\\both.exe", "C:\\svc\\both.exe", "D:\\tools\\run.bat", "D:\\tools\\lib.dll",
                      "E:\\x\\prog.exe", "E:\\x\\script.cmd", "E:\\x\\dotted.name.exe"});
  struct Case {
    std::string path;
    std::string arg;
    std::string outcome;
  };
  // The suffix s keeps a NUL inside a literal, which would otherwise end the string. In the
  // run.bat row each quote of the argument is doubled; the four quotes at the end of the command
  // line are that pair, the argument's closing quote and the one closing the text after /c.
  // cmd.exe is not among the files, yet it is expected from the system directory.
  const Case cases[] = {
      // NUL comes first, then the file name, then the search, then the batch argument.
      {"nul\0"s, "", "refused: nul byte found in provided data"},
      {"", "a\0b"s, "refused: nul byte found in provided data"},
      {"missing", "\0"s, "refused: nul byte found in provided data"},
      {"", "", "refused: program path has no file name"},
      {"E:\\x\\", "", "refused: program path has no file name"},
      {"E:/x/", "", "refused: program path has no file name"},
      {"missing", "", "refused: program not found"},
      {"run.bat", "line\nbreak", "refused: batch file arguments are invalid"},
      {"E:\\x\\script.cmd", "cr\r", "refused: batch file arguments are invalid"},
      {"missing.bat", "line\nbreak", "refused: program not found"},
      // The search: own directory, system, Windows, PATH; ".exe" only for names without a dot.
      {"svc-tool", "a b", "C:\\svc\\svc-tool.exe | \"svc-tool\" \"a b\""},
      {"where", "", "C:\\Windows\\system32\\where.exe | \"where\" \"\""},
      {"notepad", "x", "C:\\Windows\\notepad.exe | \"notepad\" x"},
      {"both", "x", "C:\\svc\\both.exe | \"both\" x"},
      {"lib.dll", "x", "D:\\tools\\lib.dll | \"lib.dll\" x"},
      {"lib", "x", "refused: program not found"},
      {"dotted.name", "x", "refused: program not found"},
      // A directory part: used as given, ".exe" added when that file exists.
      {"E:\\x\\prog", "x", "E:\\x\\prog.exe | \"E:\\x\\prog\" x"},
      {"E:\\x\\prog.exe", "x", "E:\\x\\prog.exe | \"E:\\x\\prog.exe\" x"},
      {"E:\\x\\gone", "x", "E:\\x\\gone | \"E:\\x\\gone\" x"},
      {"E:/x/prog", "x", "E:/x/prog.exe | \"E:/x/prog\" x"},
      {"rel\\prog", "x", "rel\\prog | \"rel\\prog\" x"},
      // Batch files run through the system's cmd.exe with the protected command line.
      {"run.bat", "a\" & echo INJECTED & \"",
       "C:\\Windows\\system32\\cmd.exe | cmd.exe /e:ON /v:OFF /d /c \"\"D:\\tools\\run.bat\" \"a\"\" & echo INJECTED & "
       "\"\"\"\" | script D:\\tools\\run.bat"},
      {"E:\\x\\script.cmd", "",
       "C:\\Windows\\system32\\cmd.exe | cmd.exe /e:ON /v:OFF /d /c \"\"E:\\x\\script.cmd\" \"\"\" | script "
       "E:\\x\\script.cmd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(plan_windows_launch(c.path, c.arg, search)), c.outcome) << ::testing::PrintToString(c.path);
  }
}

TEST(PlanPosixLaunch, ChecksInOrderAndSearchesOwnDirectoryThenPath) {
  const std::set<std::string> programs{"/opt/helper/own-tool", "/usr/bin/both", "/opt/helper/both", "/usr/bin/ls"};
  const PosixSearch search{{"/opt/helper/", "/usr/local/bin", "/usr/bin"},
                           [&](const std::string& path) { return programs.count(path) != 0; }};
  struct Case {
    std::string path;
    std::string arg;
    std::string outcome;
  };
  // The name both exists in two directories and the earlier one wins. /no/such/file is planned
  // although the callback would deny it: with a directory part, a missing file is no reason to
  // refuse.
  const Case cases[] = {
      {"ls\0"s, "", "refused: nul byte found in provided data"},
      {"", "\0"s, "refused: nul byte found in provided data"},
      {"", "", "refused: program path has no file name"},
      {"/usr/bin/", "", "refused: program path has no file name"},
      {"nothing-here", "", "refused: program not found"},
      {"own-tool", "", "/opt/helper/own-tool"},
      {"both", "", "/opt/helper/both"},
      {"ls", "", "/usr/bin/ls"},
      {"./ls", "", "./ls"},  // a directory part: used as given, never searched
      {"/no/such/file", "", "/no/such/file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(plan_posix_launch(c.path, c.arg, search)), c.outcome) << ::testing::PrintToString(c.path);
  }
}

TEST(SplitSearchPath, SkipsEmptyEntries) {
  EXPECT_EQ(split_search_path("", ':'), std::vector<std::string>{});
  EXPECT_EQ(split_search_path(":", ':'), std::vector<std::string>{});
  // The extra parentheses keep the macro from taking the comma between the braces as an argument
  // separator.
  EXPECT_EQ(split_search_path("::/a::/b:", ':'), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(split_search_path("C:\\a;;C:\\b c", ';'), (std::vector<std::string>{"C:\\a", "C:\\b c"}));
}

// Relative PATH entries would search the service's working directory: they are skipped.
TEST(SearchPath, KeepsOnlyAbsoluteEntries) {
  // ~/bin goes too: the tilde is not expanded, so the entry does not start at the root.
  EXPECT_EQ(posix_search_path(".:bin:/usr/bin::./x:/opt/a b:~/bin"),
            (std::vector<std::string>{"/usr/bin", "/opt/a b"}));
  // \rooted lacks a drive and C:rel depends on that drive's current directory, so neither is
  // absolute. A share and a drive root are, and forward slashes stay as written.
  EXPECT_EQ(windows_search_path(".;bin;C:\\Windows;c:/tools;\\\\srv\\share;\\rooted;C:rel;..\\up;;Z:\\"),
            (std::vector<std::string>{"C:\\Windows", "c:/tools", "\\\\srv\\share", "Z:\\"}));
}

}  // namespace
}  // namespace helper
