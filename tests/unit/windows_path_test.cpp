// The forms of Windows program paths the service refuses before opening anything, and the path it
// hands to process creation: pure rules, so they run on every platform.
#include <gtest/gtest.h>

#include <string>

#include "service/process/launch_messages.h"
#include "service/process/launch_policy.h"
#include "service/process/windows_path.h"

namespace helper {
namespace {

TEST(WindowsPath, EverySpellingOfADeviceOrAnotherMachineIsKnownBeforeOpening) {
  using Form = WindowsPathForm;
  struct Case {
    const char* path;
    Form form;
  };
  const Case cases[] = {
      // Files on a drive, however they are written.
      {"C:\\Apps\\tool.exe", Form::file},
      {"c:/apps/tool.exe", Form::file},
      {"C:tool.exe", Form::file},
      {"\\Apps\\tool.exe", Form::file},
      {"Apps\\tool.exe", Form::file},
      {"tool", Form::file},
      {"\\\\?\\C:\\Apps\\tool.exe", Form::file},
      {"\\??\\C:\\Apps\\tool.exe", Form::file},
      // Names that only begin like a device's.
      {"C:\\Apps\\NULL.exe", Form::file},
      {"C:\\Apps\\console.exe", Form::file},
      {"C:\\Apps\\COM10.exe", Form::file},
      {"C:\\Apps\\LPT.exe", Form::file},
      {"C:\\NUL\\tool.exe", Form::file},
      // In the verbatim form a device's name is a plain file name.
      {"\\\\?\\C:\\Apps\\NUL.exe", Form::file},
      // Another machine.
      {"\\\\server\\share\\tool.exe", Form::network},
      {"//server/share/tool.exe", Form::network},
      {"\\/server\\share\\tool.exe", Form::network},
      {"\\\\?\\UNC\\server\\share\\tool.exe", Form::network},
      {"\\\\?\\unc/server/share/tool.exe", Form::network},
      {"\\\\server", Form::network},
      {"\\??\\UNC\\server\\share\\tool.exe", Form::network},
      // Devices and the object manager: pipes, mailslots, volumes, GLOBALROOT, drives as devices.
      {"\\\\.\\pipe\\name", Form::device},
      {"//./pipe/name", Form::device},
      {"\\\\.\\NUL", Form::device},
      {"\\\\.\\C:\\Apps\\tool.exe", Form::device},
      {"\\\\.", Form::device},
      {"\\\\?\\pipe\\name", Form::device},
      {"\\\\?\\GLOBALROOT\\Device\\NamedPipe\\name", Form::device},
      {"\\\\?\\globalroot\\??\\C:\\Apps\\tool.exe", Form::device},
      {"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\tool.exe", Form::device},
      {"\\\\?\\C:", Form::device},
      {"\\\\?\\UNC", Form::device},
      {"\\??\\pipe\\name", Form::device},
      {"/?"
       "?/GLOBALROOT/Device/Null",
       Form::device},  // (split: "??/" would read as a trigraph)
      {"\\\\?\\", Form::device},
      // Only "\\?\" and "\??\" spelled exactly so are passed on unread; any other spelling is
      // normalised as a device path, where ".." removes even the drive.
      {"//?/C:/Apps/tool.exe", Form::device},
      {"//?/C:/../pipe/name", Form::device},
      {"\\\\?/C:/../pipe/name", Form::device},
      {"/\\?\\C:\\..\\pipe\\name", Form::device},
      {"//?/C:/x/../../GLOBALROOT/Device/Null", Form::device},
      {"\\/?\\C:\\..\\NUL", Form::device},
      // The share of pipes and mailslots, on any machine (this one's too, through localhost).
      {"\\\\localhost\\pipe\\name", Form::device},
      {"//127.0.0.1/PIPE/name", Form::device},
      {"\\\\?\\UNC\\localhost\\pipe\\name", Form::device},
      {"\\\\server\\IPC$\\name", Form::device},
      {"//server/mailslot/name", Form::device},
      // An empty server or share, which the system may read as either.
      {"\\\\localhost\\\\pipe\\name", Form::device},
      {"\\\\\\localhost\\pipe\\name", Form::device},
      {"\\\\\\", Form::device},
      // Names the system reads as a device wherever they stand, with any extension or blanks.
      {"NUL", Form::device},
      {"nul.exe", Form::device},
      {"C:\\Apps\\con.cmd", Form::device},
      {"C:\\Apps\\Aux .exe", Form::device},
      {"C:\\Apps\\prn.tar.gz", Form::device},
      {"C:\\Apps\\COM1", Form::device},
      {"C:\\Apps\\lpt9.exe", Form::device},
      {"C:\\Apps\\COM0.exe", Form::device},
      {"C:\\Apps\\COM\xC2\xB9.exe", Form::device},
      {"C:\\Apps\\CONIN$", Form::device},
      {"C:\\Apps\\conout$.exe", Form::device},
      {"C:NUL", Form::device},
      {"C:\\Apps\\NUL:stream", Form::device},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_path_form(c.path), c.form) << c.path;
  }
}

TEST(WindowsPath, DevicesAreRefusedAlwaysAndOtherMachinesUnderAPolicy) {
  const auto device = refuse_before_opening("\\\\.\\pipe\\name", false);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->message, kDevicePathMessage);
  EXPECT_FALSE(device->by_policy);  // a failed launch: it stops the running child as failures do
  EXPECT_TRUE(refuse_before_opening("\\\\?\\GLOBALROOT\\x", true));

  EXPECT_FALSE(refuse_before_opening("\\\\server\\share\\tool.exe", false));
  const auto network = refuse_before_opening("\\\\?\\UNC\\server\\share\\tool.exe", true);
  ASSERT_TRUE(network);
  EXPECT_EQ(network->message, launch_policy_refusal("\\\\server\\share\\tool.exe"));
  EXPECT_TRUE(network->by_policy);  // refused by the policy: the running child stays

  EXPECT_FALSE(refuse_before_opening("C:\\Apps\\tool.exe", true));
  EXPECT_FALSE(refuse_before_opening("tool", true));
}

TEST(WindowsPath, TheCheckedFileIsStartedByANameTheSystemReadsBackAsThatFile) {
  const std::string long_folder = "C:\\" + std::string(250, 'a');
  struct Case {
    std::string final_path;
    std::string started;
  };
  const Case cases[] = {
      {"\\\\?\\C:\\Apps\\tool.exe", "C:\\Apps\\tool.exe"},
      {"\\\\?\\UNC\\server\\share\\tool.exe", "\\\\server\\share\\tool.exe"},
      {"C:\\Apps\\tool.exe", "C:\\Apps\\tool.exe"},
      // The plain form would lose a trailing dot or blank, name a device, or be too long.
      {"\\\\?\\C:\\Apps.\\tool.exe", "\\\\?\\C:\\Apps.\\tool.exe"},
      {"\\\\?\\C:\\Apps \\tool.exe", "\\\\?\\C:\\Apps \\tool.exe"},
      {"\\\\?\\C:\\Apps\\tool.exe.", "\\\\?\\C:\\Apps\\tool.exe."},
      {"\\\\?\\C:\\Apps\\NUL.exe", "\\\\?\\C:\\Apps\\NUL.exe"},
      {"\\\\?\\" + long_folder + "\\tool.exe", "\\\\?\\" + long_folder + "\\tool.exe"},
      {"\\\\?\\" + long_folder.substr(0, 240) + "\\tool.exe", long_folder.substr(0, 240) + "\\tool.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startable_windows_path(c.final_path), c.started) << c.final_path;
  }
}

}  // namespace
}  // namespace helper
