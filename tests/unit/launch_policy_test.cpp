#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "service/process/launch_policy.h"

namespace helper {
namespace {

struct Case {
  const char* path;                  // the final path the system reports for the opened program
  std::vector<std::string> entries;  // the administrator's list
  bool allowed;
};

void check(const std::vector<Case>& cases, PathStyle style) {
  for (const auto& c : cases) {
    std::string list;
    for (const auto& entry : c.entries) list += "[" + entry + "]";
    EXPECT_EQ(launch_allowed(c.path, c.entries, style), c.allowed) << c.path << " with " << list;
  }
}

TEST(LaunchPolicy, WindowsPathsMatchOnWholeComponentsWithoutRegardToCase) {
  const std::string apps = "C:\\Apps\\";
  check(
      {
          // A policy without entries, or with only empty ones, allows nothing: set wrong, it fails
          // closed (only no policy at all lets everything start).
          {"C:\\Windows\\system32\\cmd.exe", {}, false},
          {"C:\\Windows\\system32\\cmd.exe", {""}, false},
          {"C:\\Windows\\system32\\cmd.exe", {"", ""}, false},
          {"C:\\Apps\\tool.exe", {"", "C:\\Apps\\"}, true},
          // A folder allows its programs and its subfolders' programs, never a sibling that
          // merely shares the beginning of its name, and never the folder itself.
          {"C:\\Apps\\tool.exe", {apps}, true},
          {"C:\\Apps\\sub\\deeper\\tool.exe", {apps}, true},
          {"C:\\AppsEvil\\tool.exe", {apps}, false},
          {"C:\\Apps", {apps}, false},
          {"D:\\Apps\\tool.exe", {apps}, false},
          {"C:\\Windows\\system32\\cmd.exe", {apps}, false},
          // Case does not count, on either side; "/" in an entry separates as "\" does.
          {"c:\\APPS\\Tool.EXE", {apps}, true},
          {"C:\\Apps\\tool.exe", {"c:/apps/"}, true},
          {"C:\\Apps\\tool.exe", {"C:\\Apps\\\\"}, true},
          // An entry without the separator is one program, exactly.
          {"C:\\Apps\\tool.exe", {"C:\\Apps\\TOOL.exe"}, true},
          {"C:\\Apps\\tool.exe.bak", {"C:\\Apps\\tool.exe"}, false},
          {"C:\\Apps\\tool.exe\\x.exe", {"C:\\Apps\\tool.exe"}, false},
          {"C:\\Apps\\tool.exe", {"C:\\Apps"}, false},
          // The final path comes with the "\\?\" prefix; either side may have it.
          {"\\\\?\\C:\\Apps\\tool.exe", {apps}, true},
          {"C:\\Apps\\tool.exe", {"\\\\?\\C:\\Apps\\"}, true},
          {"\\\\?\\UNC\\server\\share\\tool.exe", {"\\\\server\\share\\"}, true},
          {"\\\\?\\UNC\\server\\other\\tool.exe", {"\\\\server\\share\\"}, false},
          {"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\tool.exe", {apps}, false},
          // Entries that are not absolute, or step with "." or "..", allow nothing; the others
          // of the list still count, and a list of nothing but such entries refuses everything.
          {"C:\\Apps\\tool.exe", {"Apps\\"}, false},
          {"C:\\Apps\\tool.exe", {"\\Apps\\"}, false},
          {"C:\\Apps\\tool.exe", {"C:\\Other\\..\\Apps\\"}, false},
          {"C:\\Apps\\tool.exe", {"C:\\.\\Apps\\"}, false},
          {"C:\\Apps\\tool.exe", {"C:\\Other\\..\\Apps\\", apps}, true},
          {"C:\\Apps\\tool.exe", {"C:\\Other\\", "C:\\Apps\\tool.exe"}, true},
          // A path the system could not make absolute is never allowed by a list.
          {"tool.exe", {apps}, false},
          {"", {apps}, false},
          // A drive's root allows the whole drive.
          {"C:\\Apps\\tool.exe", {"C:\\"}, true},
      },
      PathStyle::windows);
}

TEST(LaunchPolicy, PosixPathsMatchOnWholeComponentsWithCase) {
  check(
      {
          {"/usr/bin/env", {}, false},
          {"/usr/bin/env", {""}, false},
          {"/opt/app/bin/tool", {"/opt/app/"}, true},
          {"/opt/app/tool", {"/opt/app/"}, true},
          {"/opt/application/tool", {"/opt/app/"}, false},
          {"/opt/app", {"/opt/app/"}, false},
          {"/opt/App/tool", {"/opt/app/"}, false},
          {"/opt/app/tool", {"/opt/app/tool"}, true},
          {"/opt/app/tool2", {"/opt/app/tool"}, false},
          {"/opt/app/tool", {"/opt//app///"}, true},
          // A backslash is part of a name on Linux, not a separator.
          {"/opt/app\\x/tool", {"/opt/app/"}, false},
          {"/opt/app/tool", {"opt/app/"}, false},
          {"/opt/app/tool", {"/opt/x/../app/"}, false},
          {"/opt/app/tool", {"/"}, true},
          // The system's name for a file deleted after it was opened still lies in its folder.
          {"/opt/app/tool (deleted)", {"/opt/app/"}, true},
          {"/opt/app/tool (deleted)", {"/opt/app/tool"}, false},
      },
      PathStyle::posix);
}

TEST(LaunchPolicy, RefusalNamesTheProgramQuoted) {
  EXPECT_EQ(launch_policy_refusal("C:\\x\\a\"b.exe"),
            "the service's launch policy does not allow the program \"C:\\\\x\\\\a\\\"b.exe\"");
}

TEST(LaunchPolicy, TheListIsReadFromTheSourceAtEachCall) {
  std::optional<std::vector<std::string>> list = std::vector<std::string>{"/a/"};
  set_allowed_programs_source([&list] { return list; });
  EXPECT_EQ(allowed_programs(), std::vector<std::string>{"/a/"});
  list = {"/b/", "/c"};
  EXPECT_EQ(allowed_programs(), (std::vector<std::string>{"/b/", "/c"}));
  // An empty list is a policy still (one that allows nothing); only the source's "none" is none.
  list = std::vector<std::string>{};
  EXPECT_EQ(allowed_programs(), std::vector<std::string>{});
  list = std::nullopt;
  EXPECT_FALSE(allowed_programs().has_value());
  set_allowed_programs_source(nullptr);
  EXPECT_FALSE(allowed_programs().has_value());
}

}  // namespace
}  // namespace helper
