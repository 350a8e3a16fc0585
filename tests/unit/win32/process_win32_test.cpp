// The Windows backend's own promises: the command line as the system splits it, the handles a
// child inherits, batch files that take their argument as data, and the failure texts.
#include <winsock2.h>

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/junction.h"
#include "../test_support.h"
#include "service/base/os_error.h"
#include "service/hub/hub.h"
#include "service/process/command_line.h"
#include "service/process/launch_policy.h"

namespace helper {
namespace {

using test::lines_of;
using test::wait_for_line;

// Converts UTF-8 to UTF-16 in two passes: the first call only measures, the second fills the
// buffer. Empty text returns early because MultiByteToWideChar treats a zero length as an error.
// The length is passed explicitly, so no terminator is counted into the result.
std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Ignores case byte by byte, for comparing Windows paths whose spelling may differ only in case.
// The sizes are compared first because std::equal with three iterators would otherwise read past a
// shorter `b`. The casts keep bytes above 127 from reaching tolower as negative values.
bool iequals_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits a command line with the system's own parser, so command_line is measured against Windows
// rather than a copy of its rules. The strings are copied out before LocalFree releases the one
// block holding both the pointers and the text.
std::vector<std::wstring> system_split(const std::wstring& line) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out(args, args + count);
  LocalFree(args);
  return out;
}

class WindowsLaunch : public ::testing::Test {
 protected:
  // Stopping the child comes first: several tests leave one sleeping for 60 seconds, and its
  // reader could not finish while it runs. The body runs before the members are destroyed, so the
  // readers end while the log and hub still exist.
  ~WindowsLaunch() override {
    hub.stop_child();
    EXPECT_TRUE(readers.wait_all_finished());
  }

  // The hub is built from the log and the reader starter, so it must be declared after both; it is
  // then also the first of the three to be destroyed.
  std::shared_ptr<LogRing> log = std::make_shared<LogRing>();
  test::ReaderTracker readers;
  Hub hub{log, readers.starter()};
};

// Round trip over every string of up to six characters from a, blank, backslash, quote and tab: 1
// + 5 + 25 + 125 + 625 + 3125 + 15625 = 19531 texts. These are the characters that decide where
// the system splits an argument and how it reads backslashes.
TEST(WindowsCommandLine, SystemSplitsEveryShortArgumentBackExactly) {
  const std::string alphabet = "a \\\"\t";
  std::vector<std::string> texts{""};
  // Each pass extends the texts of the previous length, found in [begin, end). The first pass
  // turns the empty text at index 0 into five texts; the second takes indexes 1 to 5 and adds 25.
  // `end` is fixed before the loop, since push_back grows the vector, and indexes stay valid when
  // it reallocates.
  for (std::size_t length = 1, begin = 0; length <= 6; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) {
        texts.push_back(texts[i] + c);
      }
    }
    begin = end;
  }
  // Multi-byte characters next to a blank, an escaped-looking quote and a final backslash, which
  // would swallow a closing quote if it were not doubled.
  texts.push_back("caf\xC3\xA9 \xE4\xB8\xAD\\\"\\");
  for (const auto& text : texts) {
    const auto args = system_split(widen(command_line("C:\\dir with blank\\p.exe", text)));
    ASSERT_EQ(args.size(), 2u) << "[" << text << "]";
    EXPECT_EQ(args[0], L"C:\\dir with blank\\p.exe");
    ASSERT_EQ(args[1], widen(text)) << "[" << text << "]";
  }
}

// A named event that any child launched with inheritance on, and no handle list, would get.
struct InheritableEvent {
  // The process id keeps test processes running at the same time from sharing an event. The name
  // is declared before the handle and is ready when the constructor body uses it.
  std::wstring name = L"helper-inheritance-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE handle = nullptr;
  InheritableEvent() {
    // The TRUE makes the handle inheritable; without it the event could never reach a child and
    // the test would prove nothing.
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    handle = CreateEventW(&security, TRUE, FALSE, name.c_str());
  }
  ~InheritableEvent() { CloseHandle(handle); }
};

// The child's "handles" listing when it is started the careless way: inheritance on, no list.
std::vector<std::string> listing_without_handle_list() {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  CreatePipe(&read_end, &write_end, &security, 0);
  // CreatePipe made both ends inheritable, but the child needs only the write end.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Only standard error is connected, so the listing is read from what the child writes there; its
  // standard input and output stay null.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = write_end;
  PROCESS_INFORMATION info{};
  const std::wstring program = widen(test::child_path() + ".exe");
  // CreateProcessW may write into the command line, so it needs a mutable string and not a
  // literal.
  std::wstring line = L"\"" + program + L"\" handles";
  const bool created =
      CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // The parent's copy must be closed before reading. While any write end is open the pipe does not
  // break, and the ReadFile loop below would wait forever after the child had exited.
  CloseHandle(write_end);
  std::string text;
  if (created) {
    char buffer[4096];
    DWORD count = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty, which ends the loop.
    while (ReadFile(read_end, buffer, sizeof buffer, &count, nullptr)) {
      text.append(buffer, count);
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  CloseHandle(read_end);
  std::vector<std::string> lines;
  // Splits at each newline and drops it; text after the last newline is not returned.
  for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(text.substr(pos, end - pos));
  }
  return lines;
}

bool mentions(const std::vector<std::string>& lines, const std::wstring& name) {
  // Copies each wide character into one char, which is right for ASCII names such as the event's
  // but not for others.
  std::string narrow(name.begin(), name.end());
  for (const auto& line : lines) {
    if (line.find(narrow) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(WindowsLaunch, ChildInheritsOnlyItsStandardHandles) {
  const InheritableEvent event;
  ASSERT_NE(event.handle, nullptr);
  // The probe works: a careless launch hands the event on.
  ASSERT_TRUE(mentions(listing_without_handle_list(), event.name));

  ASSERT_EQ(hub.start_child(test::child_path(), "handles"), "");
  // The log is read only after the readers finish, so a late line naming the event cannot be
  // missed.
  ASSERT_TRUE(readers.wait_all_finished());
  const auto lines = lines_of(*log);
  ASSERT_FALSE(lines.empty());
  // Shows that the listing really arrived; otherwise the missing event name below would also pass
  // on a child that printed something else.
  EXPECT_TRUE(lines.back().starts_with("handles ")) << lines.back();
  EXPECT_FALSE(mentions(lines, event.name)) << ::testing::PrintToString(lines);
}

// Keeps Winsock 2.2 started for as long as the object lives, so it has to be declared before the
// first socket call in a test.
class Winsock {
 public:
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
};

// A listening socket on 127.0.0.1 created inheritable, as the HTTP library creates its own.
SOCKET inheritable_listener(int& port) {
  // Without WSA_FLAG_NO_HANDLE_INHERIT the socket is inheritable, which is the condition the port
  // test needs. The caller owns the socket and closes it.
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  // The port in `address` is still 0, so the system picks a free one; getsockname then overwrites
  // `address` with the real port, which goes back through `port`.
  bind(socket, reinterpret_cast<sockaddr*>(&address), size);
  listen(socket, 4);
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return socket;
}

// Tries to take the port on the loopback address and gives it up again at once. Binding fails
// while any process still holds a listening socket there. The probe's own socket is not
// inheritable, so it cannot itself keep the port busy through a child.
bool can_listen_on(int port) {
  SOCKET socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  const bool ok = bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(socket, 1) == 0;
  closesocket(socket);
  return ok;
}

TEST_F(WindowsLaunch, PortIsFreeOnceTheServiceClosesItEvenWhileTheChildRuns) {
  const Winsock winsock;
  {
    // The probe works: a child launched the careless way (inheritance on, no handle list) keeps
    // the port after the service has closed its socket.
    int port = 0;
    const SOCKET listener = inheritable_listener(port);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const std::wstring program = widen(test::child_path() + ".exe");
    std::wstring line = L"\"" + program + L"\" sleep:60000";
    ASSERT_TRUE(
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info));
    closesocket(listener);
    EXPECT_FALSE(can_listen_on(port));
    // The wait matters because TerminateProcess returns before the process is gone; after it, the
    // careless child holds no handles during the second half.
    TerminateProcess(info.hProcess, 1);
    WaitForSingleObject(info.hProcess, INFINITE);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  int port = 0;
  const SOCKET listener = inheritable_listener(port);
  ASSERT_NE(listener, INVALID_SOCKET);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(listener), &flags));
  // Confirms the premise: the service's socket could be inherited. Without this, a free port at
  // the end might only mean that the socket was never inheritable.
  ASSERT_NE(flags & HANDLE_FLAG_INHERIT, 0u);

  ASSERT_EQ(hub.start_child(test::child_path(), "pid;sleep:60000"), "");
  // The pid line shows that the child is up and has whatever it inherited. It then sleeps for 60
  // seconds, so it is still alive when the port is tried.
  ASSERT_TRUE(wait_for_line(*log, "pid "));
  closesocket(listener);
  EXPECT_TRUE(can_listen_on(port));
}

// What show_arg.cmd sees as %1: the encoded argument once cmd has expanded its % escapes.
std::string seen_by_script(const std::string& arg) {
  std::string text = encode_batch_argument(arg);
  // The eight-character escape is a literal % followed by %cd:~,%, an empty substring that expands
  // to nothing, so 100%%cd:~,% becomes 100%. The search resumes one past the % just written, so
  // that character is never taken as the start of another escape.
  for (auto at = text.find("%%cd:~,%"); at != std::string::npos; at = text.find("%%cd:~,%", at + 1)) {
    text.replace(at, 8, "%");
  }
  return text;
}

// Wine's ntdll exports wine_get_version and the one in Windows does not.
bool running_under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// show_arg.cmd's output for `arg`: exactly what cmd hands the script, and nothing that ran.
void expect_script_saw(const std::vector<std::string>& lines, const std::string& arg) {
  if (arg.find('%') != std::string::npos && running_under_wine()) {
    // Wine's cmd scans the text it has just expanded once more, so the %cd:~,% escape that keeps
    // a % literal on Windows does not hold there, and a defined %NAME% expands. What must hold
    // everywhere: one line, still inside its quotes, and no command of the argument ran.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with('"') && lines[0].ends_with('"')) << lines[0];
    return;
  }
  // Comparing with a one-element list also catches commands that ran: a line printed by an
  // injected echo would make the list longer.
  EXPECT_EQ(lines, std::vector<std::string>{seen_by_script(arg)});
}

TEST_F(WindowsLaunch, BatchFileGetsItsArgumentAsDataNeverAsCommands) {
  const std::string script = test::tools_dir() + "/show_arg.cmd";
  // Each entry holds something cmd or the argument quoting gives meaning to: quotes that could
  // close the quoted text, command separators, pipes, redirection, variable expansion, carets,
  // parentheses, trailing backslashes, or nothing at all.
  const std::string hostile[] = {
      "a\" & echo INJECTED 1>&2 & \"",
      "a\"|echo INJECTED 1>&2",
      "\"&echo INJECTED 1>&2&\"",
      "a & echo INJECTED 1>&2",
      "a>x",
      "a|b",
      "%PATH%",
      "%PATH%\" & echo INJECTED 1>&2 & \"",
      "%%",
      "100%",
      "^",
      "!x!",
      "(x)",
      "trailing\\",
      "trailing\\\\",
      "",
      "a b",
      "\"",
      "a\\\"b",
  };
  // If "a>x" were taken as a redirection it would create a file x in the current directory. One
  // may already be there, so the test compares before and after instead of demanding that it is
  // absent.
  const bool x_existed = std::filesystem::exists("x");
  for (const auto& arg : hostile) {
    SCOPED_TRACE(arg);
    // A fresh log and hub for each argument, so the lines compared below come from this launch
    // alone.
    const auto case_log = std::make_shared<LogRing>();
    Hub case_hub(case_log, readers.starter());
    ASSERT_EQ(case_hub.start_child(script, arg), "");
    ASSERT_TRUE(readers.wait_all_finished());
    expect_script_saw(lines_of(*case_log), arg);
  }
  EXPECT_EQ(std::filesystem::exists("x"), x_existed);
}

// Windows drops trailing dots from a file name, and names ignore case, so both spellings open the
// same script. The argument must therefore be encoded for cmd in both cases, not quoted as for an
// ordinary program.
TEST_F(WindowsLaunch, BatchFileIsRecognisedDespiteTrailingDotsAndCase) {
  for (const std::string name : {"/show_arg.cmd.", "/SHOW_ARG.CMD"}) {
    SCOPED_TRACE(name);
    const auto case_log = std::make_shared<LogRing>();
    Hub case_hub(case_log, readers.starter());
    const std::string arg = "a\" & echo INJECTED 1>&2 & \"";
    ASSERT_EQ(case_hub.start_child(test::tools_dir() + name, arg), "");
    ASSERT_TRUE(readers.wait_all_finished());
    EXPECT_EQ(lines_of(*case_log), std::vector<std::string>{seen_by_script(arg)});
  }
}

TEST_F(WindowsLaunch, FailureTextsInTheirOrder) {
  const std::string script = test::tools_dir() + "/show_arg.cmd";
  struct Case {
    std::string path;
    std::string arg;
    std::string message;
  };
  // The cases fix which check wins when two would fail. A line break is reported before a missing
  // batch file when the path has a directory, but for a bare name the search comes first, so the
  // same argument gives "program not found". A missing file and a missing directory keep their
  // separate system texts.
  const Case cases[] = {
      {script, "line\nbreak", "batch file arguments are invalid"},
      {script, "cr\r", "batch file arguments are invalid"},
      {test::tools_dir() + "/missing.cmd", "line\nbreak", "batch file arguments are invalid"},
      {test::tools_dir() + "/missing.cmd", "fine", os_error_text(ERROR_FILE_NOT_FOUND)},
      {test::tools_dir() + "/missing-dir/missing.bat", "fine", os_error_text(ERROR_PATH_NOT_FOUND)},
      {test::tools_dir() + "/missing-dir/missing.exe", "fine", os_error_text(ERROR_PATH_NOT_FOUND)},
      {test::tools_dir() + "/chi\"ld", "x", os_error_text(ERROR_INVALID_NAME)},
      {"no-such-program-anywhere.cmd", "line\nbreak", "program not found"},
      {test::tools_dir() + "\\", "x", "program path has no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hub.start_child(c.path, c.arg), c.message);
    // The answer to the caller is also the newest log line, so both places tell the same story.
    EXPECT_EQ(lines_of(*log).back(), c.message);
  }
  EXPECT_FALSE(hub.has_child());
}

std::wstring short_name(const std::string& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetShortPathNameW(widen(path).c_str(), buffer, MAX_PATH);
  // On success the length excludes the terminator; a buffer that is too small gives the size
  // needed instead, and failure gives 0. Only a length from 1 to MAX_PATH - 1 is therefore a name,
  // and anything else returns an empty string.
  return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring{};
}

std::string narrow(const std::wstring& text) { return test::path_text(std::filesystem::path(text)); }

// The scratch directory by its long name: the temporary directory may be given in short names,
// and the policy compares final paths, which never have them.
std::string long_name(const std::filesystem::path& path) {
  wchar_t buffer[MAX_PATH];
  const DWORD length = GetLongPathNameW(path.wstring().c_str(), buffer, MAX_PATH);
  // Falls back to the path as given when no long name can be had, unlike short_name, which returns
  // empty.
  return length > 0 && length < MAX_PATH ? narrow(std::wstring(buffer, length)) : test::path_text(path);
}

TEST_F(WindowsLaunch, LaunchPolicyChecksTheFinalPathOfTheOpenedFile) {
  const test::TempDir scratch;
  const std::string root = long_name(scratch.path());
  const std::string allowed = root + "\\allowed folder with a long name";
  const std::string outside = root + "\\outside folder with a long name";
  std::filesystem::create_directories(test::utf8_path(allowed));
  std::filesystem::create_directories(test::utf8_path(outside));
  const std::string child = "\\child" + test::executable_suffix();
  std::filesystem::copy_file(test::child_path() + test::executable_suffix(), test::utf8_path(allowed + child));
  std::filesystem::copy_file(test::child_path() + test::executable_suffix(), test::utf8_path(outside + child));
  const test::ScopedPolicy policy({allowed + "\\"});
  // This child sleeps through all the refusals below, so has_child can show that a refused start
  // leaves it alone.
  ASSERT_EQ(hub.start_child(allowed + child, "pid;sleep:60000"), "");
  ASSERT_TRUE(wait_for_line(*log, "pid "));

  // Every way of naming the program outside is refused with its one final name, and the running
  // child stays.
  const std::wstring outside_short = short_name(outside + child);
  ASSERT_FALSE(outside_short.empty());
  // On a volume without short names the call returns the long name, and the short-name case below
  // would merely repeat the first one.
  EXPECT_NE(narrow(outside_short), outside + child) << "the volume makes no short names";
  for (const std::string& path : {outside + child, allowed + "\\..\\" + outside.substr(root.size() + 1) + child,
                                  narrow(outside_short), "\\\\?\\" + outside + child, outside + child + ". "}) {
    SCOPED_TRACE(path);
    const std::string answer = hub.start_child(path, "err:must not run\n");
    EXPECT_TRUE(iequals_text(answer, launch_policy_refusal(outside + child))) << answer;
    EXPECT_EQ(lines_of(*log).back(), answer);
    EXPECT_TRUE(hub.has_child());
  }
  // The short name of the allowed program is the allowed program.
  const std::wstring allowed_short = short_name(allowed + child);
  EXPECT_EQ(hub.start_child(narrow(allowed_short), "err:short name allowed\\n"), "");
  EXPECT_TRUE(wait_for_line(*log, "short name allowed"));
}

TEST_F(WindowsLaunch, TheHeldProgramCannotBeReplacedUntilItsProcessExists) {
  const test::TempDir scratch;
  const std::string root = long_name(scratch.path());
  const std::string program = root + "\\allowed\\child" + test::executable_suffix();
  const std::string replacement = root + "\\replacement.exe";
  std::filesystem::create_directories(test::utf8_path(root + "\\allowed"));
  std::filesystem::copy_file(test::child_path() + test::executable_suffix(), test::utf8_path(program));
  test::touch(replacement);
  const test::ScopedPolicy policy({root + "\\allowed\\"});
  // Between the check and the start (where the hub makes room), others try to change the file.
  std::vector<std::string> changed;
  // Wraps the real launch_child and puts the attempts in the callback that it runs between the
  // check and the start. The callback captures locals by reference, so `changed` is declared
  // before the hub that uses it.
  Hub racing(log, readers.starter(), [&](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
    return launch_child(path, arg, [&] {
      if (MoveFileExW(widen(replacement).c_str(), widen(program).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        changed.emplace_back("replaced");
      }
      if (DeleteFileW(widen(program).c_str())) changed.emplace_back("deleted");
      // This open shares reading, writing and deleting, so it shuts out no other handle itself; a
      // refusal then points to how the file is already held.
      const HANDLE writer =
          CreateFileW(widen(program).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (writer != INVALID_HANDLE_VALUE) {
        changed.emplace_back("opened for writing");
        CloseHandle(writer);
      }
      // The wrapper stands in for the hub's own callback and has to pass the call on, or the hub
      // would never make room for the new child.
      make_room();
    });
  });
  ASSERT_EQ(racing.start_child(program, "err:the checked program\\n"), "");
  ASSERT_TRUE(readers.wait_all_finished());
  EXPECT_EQ(changed, std::vector<std::string>{});
  EXPECT_EQ(lines_of(*log), std::vector<std::string>{"the checked program"});
  // Once the process exists the name is free again, as without the service.
  EXPECT_TRUE(MoveFileExW(widen(replacement).c_str(), widen(program).c_str(), MOVEFILE_REPLACE_EXISTING));
}

// A scratch folder (by its long name) with an allowed folder holding the test child and a folder
// outside it holding `outside_program` under the same name.
struct LinkFolders {
  explicit LinkFolders(const std::string& outside_program) {
    std::filesystem::create_directories(test::utf8_path(allowed));
    std::filesystem::create_directories(test::utf8_path(outside));
    std::filesystem::copy_file(test::child_path() + test::executable_suffix(), test::utf8_path(allowed + child));
    std::filesystem::copy_file(outside_program, test::utf8_path(outside + child));
  }
  // Members are initialised in this order, before the constructor body runs: the root needs the
  // scratch directory, and both folder paths need the root. Moving one up would read a member that
  // is not yet built.
  test::TempDir scratch;
  std::string root = long_name(scratch.path());
  std::string allowed = root + "\\allowed";
  std::string outside = root + "\\outside";
  std::string child = "\\child" + test::executable_suffix();
};

TEST_F(WindowsLaunch, LaunchPolicyFollowsJunctionsToTheFolderTheyLeadTo) {
  const LinkFolders folders(test::child_path() + test::executable_suffix());
  const std::string& allowed = folders.allowed;
  const std::string& outside = folders.outside;
  const std::string& child = folders.child;
  // The first junction sits inside the allowed folder and leads out; the second sits outside and
  // leads in. A system that cannot make the first skips the test, but once it has, failure of the
  // second is a real error.
  if (const DWORD error = junction::make(widen(allowed + "\\junction-out"), widen(outside)); error != 0) {
    GTEST_SKIP() << "the system makes no junction (error " << error
                 << "); tests/tools/junction_probe.exe shows the same without the service";
  }
  ASSERT_EQ(junction::make(widen(outside + "\\junction-in"), widen(allowed)), 0u);
  const test::ScopedPolicy policy({allowed + "\\"});
  // The path reads as allowed but the file lies outside, so it is refused under its final name.
  // The next start is the reverse: its path reads as outside and it is accepted.
  const std::string answer = hub.start_child(allowed + "\\junction-out" + child, "err:must not run\n");
  EXPECT_TRUE(iequals_text(answer, launch_policy_refusal(outside + child))) << answer;
  EXPECT_EQ(hub.start_child(outside + "\\junction-in" + child, "err:through the junction\\n"), "");
  EXPECT_TRUE(wait_for_line(*log, "through the junction"));
}

TEST_F(WindowsLaunch, ALinkRetargetedBetweenTheCheckAndTheStartNeverStartsTheProgramOutside) {
  const LinkFolders folders(test::tools_dir() + "\\marked_child" + test::executable_suffix());
  const std::string& root = folders.root;
  const std::string& allowed = folders.allowed;
  const std::string& outside = folders.outside;
  const std::string& child = folders.child;
  std::filesystem::copy_file(test::tools_dir() + "\\show_arg.cmd", test::utf8_path(allowed + "\\script.cmd"));
  std::ofstream(test::utf8_path(outside + "\\script.cmd")) << "@echo marked script ran 1>&2\r\n";
  const std::wstring link = widen(root + "\\link");
  if (const DWORD error = junction::make_any(link, widen(allowed)); error != 0) {
    GTEST_SKIP() << "the system makes no directory link (error " << error
                 << "); tests/tools/junction_probe.exe shows the same without the service";
  }
  const test::ScopedPolicy policy({allowed + "\\"});
  // Between the check and the start (where the hub makes room), the caller's link turns outside.
  Hub racing(log, readers.starter(), [&](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
    return launch_child(path, arg, [&] {
      // Removing a junction or directory link this way removes only the link; the folder it leads
      // to keeps its files.
      RemoveDirectoryW(link.c_str());
      EXPECT_EQ(junction::make_any(link, widen(outside)), 0u);
      make_room();
    });
  });
  // Covers a program and a batch file, since a script is run through cmd and its path has to hold
  // up there as well.
  for (const std::string& program : {root + "\\link" + child, root + "\\link\\script.cmd"}) {
    SCOPED_TRACE(program);
    // The previous round left the link pointing outside, so each round puts it back on the allowed
    // folder before the check.
    RemoveDirectoryW(link.c_str());
    ASSERT_EQ(junction::make_any(link, widen(allowed)), 0u);
    ASSERT_EQ(racing.start_child(program, "err:the checked program\\n"), "");
    ASSERT_TRUE(readers.wait_all_finished());
    for (const auto& line : lines_of(*log)) EXPECT_EQ(line.find("marked"), std::string::npos) << line;
  }
  // Both rounds write to the same log, in loop order. The program turns its argument into output,
  // while the script shows the argument as it received it.
  EXPECT_EQ(lines_of(*log),
            (std::vector<std::string>{"the checked program", seen_by_script("err:the checked program\\n")}));
}

// A named pipe of the test's, waiting for a client: what the service must never connect to.
class PipeServer {
 public:
  PipeServer() {
    // The pipe is overlapped, so the constructor can begin waiting for a client without blocking
    // the test; with one instance, a single connection is all it can take.
    pipe_ = CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                             1, 4096, 4096, 0, nullptr);
    overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ConnectNamedPipe(pipe_, &overlapped_)) connect_error_ = GetLastError();
  }
  ~PipeServer() {
    // The pending connect still refers to `overlapped_`, so it is cancelled before the handles
    // close and the memory goes away. That tie to one address is also why copying is deleted.
    CancelIo(pipe_);
    CloseHandle(pipe_);
    CloseHandle(overlapped_.hEvent);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // ERROR_IO_PENDING is the only result that means the pipe is waiting with no client yet.
  bool listening() const { return pipe_ != INVALID_HANDLE_VALUE && connect_error_ == ERROR_IO_PENDING; }
  // Polls without waiting. The event is manual-reset and nothing resets it, so a client that
  // connected and left again still shows.
  bool client_connected() const { return WaitForSingleObject(overlapped_.hEvent, 0) == WAIT_OBJECT_0; }

  const std::string name = "\\\\.\\pipe\\helper-test-launch-" + std::to_string(GetCurrentProcessId());

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  OVERLAPPED overlapped_{};
  DWORD connect_error_ = 0;
};

TEST_F(WindowsLaunch, DevicesAndTheObjectManagerAreNeverOpenedAndOtherMachinesNotUnderAPolicy) {
  const PipeServer server;
  ASSERT_TRUE(server.listening());
  const std::string pipe = server.name.substr(std::string_view("\\\\.\\pipe\\").size());
  const std::string devices[] = {
      server.name,
      "//./pipe/" + pipe,
      "\\\\?\\pipe\\" + pipe,
      "\\\\?\\GLOBALROOT\\Device\\NamedPipe\\" + pipe,
      "\\??\\pipe\\" + pipe,
      "\\\\.\\NUL",
      "NUL",
      test::tools_dir() + "\\CON.exe",
  };
  const std::string running = test::child_path() + test::executable_suffix();
  for (const bool with_policy : {false, true}) {
    SCOPED_TRACE(with_policy ? "with a policy" : "without a policy");
    // Held in an optional so that the policy is lifted at the end of its round.
    std::optional<test::ScopedPolicy> policy;
    // The test child must lie on one of these two drives, or the start of `running` below would be
    // refused.
    if (with_policy) policy.emplace(std::vector<std::string>{"C:\\", "Z:\\"});
    for (const auto& path : devices) {
      SCOPED_TRACE(path);
      EXPECT_EQ(hub.start_child(path, "x"), "program path names a device, not a file");
      EXPECT_EQ(lines_of(*log).back(), "program path names a device, not a file");
    }
    EXPECT_FALSE(server.client_connected());
    // A program on another machine is refused by the policy, before the service signs in there,
    // and the running child stays; without a policy it is tried as before.
    if (with_policy) {
      ASSERT_EQ(hub.start_child(running, "pid;sleep:60000"), "");
      ASSERT_TRUE(wait_for_line(*log, "pid "));
      EXPECT_EQ(hub.start_child("\\\\?\\UNC\\server.invalid\\share\\tool.exe", "x"),
                launch_policy_refusal("\\\\server.invalid\\share\\tool.exe"));
      EXPECT_TRUE(hub.has_child());
    }
  }
}

// Sets an environment variable for one scope. A length of 0 is taken as not set, and such a
// variable is removed again at the end. Only the pointer to the name is kept, so the name must
// outlive the object; the callers pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0 && length < 32768) {
      old_ = std::wstring(buffer, length);
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST_F(WindowsLaunch, BareNameIsSearchedInOwnSystemAndPathDirectoriesButNeverTheCurrentOne) {
  const std::wstring tools = widen(test::tools_dir());
  {
    // The folder that does not exist and the empty entry between the two semicolons must not stop
    // the search before it reaches the tools folder.
    const ScopedEnv path(L"PATH", L"C:\\nonexistent;;" + tools);
    EXPECT_EQ(hub.start_child("child", "err:via PATH\\n"), "");
    EXPECT_TRUE(wait_for_line(*log, "via PATH"));
  }
  {
    wchar_t old[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, old);
    // The current folder now holds the very child that was found through PATH above, so "program
    // not found" can only mean that this folder was not searched. The current directory belongs to
    // the whole process; EXPECT rather than ASSERT lets the test go on to the line that restores
    // it.
    SetCurrentDirectoryW(tools.c_str());
    const ScopedEnv path(L"PATH", L"C:\\nonexistent");
    EXPECT_EQ(hub.start_child("child", "argv"), "program not found");
    EXPECT_EQ(hub.start_child("child.exe", "argv"), "program not found");
    // The system directory is searched whatever PATH says.
    EXPECT_EQ(hub.start_child("cmd", "/c exit"), "");
    SetCurrentDirectoryW(old);
  }
}

}  // namespace
}  // namespace helper
