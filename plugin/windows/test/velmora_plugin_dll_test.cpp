// The built velmora_plugin.dll driven through its one export and the engine's C API, as an
// application's runner drives it: registration, "taskbarCreated" for a broadcast sent by
// another process, "getPlatformVersion" under the Windows versions that Wine can report,
// and silence on standard error.
#include <fcntl.h>
#include <flutter_windows.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <velmora/velmora_plugin_c_api.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::Bytes;
using engine_test::EncodeCall;
using engine_test::EncodeSuccess;
using engine_test::Engine;
using engine_test::FromHex;
using engine_test::Hex;
using flutter::EncodableValue;

constexpr auto kProgramTimeout = std::chrono::seconds(60);

const Bytes& TaskbarCall() {
  static const Bytes bytes = FromHex("070e 7461736b62617243726561746564 00");
  return bytes;
}

UINT TaskbarMessage() { return RegisterWindowMessageW(L"TaskbarCreated"); }

void Register(const Engine& engine) { VelmoraPluginCApiRegisterWithRegistrar(engine.registrar()); }

size_t TaskbarCalls(const Engine& engine) {
  size_t count = 0;
  for (const auto& sent : engine.Sent()) {
    EXPECT_EQ(sent.channel, "velmora");
    EXPECT_EQ(Hex(sent.data), Hex(TaskbarCall()));
    ++count;
  }
  return count;
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return handle_; }
  HANDLE* out() { return &handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::wstring ProgramDirectory() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path, length);
  return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read != 0) {
    text.append(buffer, read);
  }
  return text;
}

struct ProgramRun {
  bool finished = false;
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Runs a program of the test folder with its standard output and error captured. While it
// runs, this thread's messages are dispatched, so that the program's broadcasts reach the
// engines' windows, which this thread owns.
ProgramRun RunProgram(const std::string& name, const std::string& arguments) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle out_read, out_write, err_read, err_write;
  if (!CreatePipe(out_read.out(), out_write.out(), &inheritable, 1 << 16) ||
      !CreatePipe(err_read.out(), err_write.out(), &inheritable, 1 << 16)) {
    ADD_FAILURE() << "CreatePipe: error " << GetLastError();
    return run;
  }
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  const std::wstring program = ProgramDirectory() + Widen(name);
  std::wstring command_line = L"\"" + program + L"\" " + Widen(arguments);
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "CreateProcessW " << name << ": error " << GetLastError();
    return run;
  }
  UniqueHandle process_handle(process.hProcess);
  UniqueHandle thread_handle(process.hThread);
  out_write.reset();
  err_write.reset();

  run.finished = engine_test::PumpUntilSignalled(process_handle.get(), kProgramTimeout);
  if (!run.finished) {
    TerminateProcess(process_handle.get(), 99);
    WaitForSingleObject(process_handle.get(), 10000);
    ADD_FAILURE() << name << " did not finish in time";
  }
  GetExitCodeProcess(process_handle.get(), &run.exit_code);
  run.out = ReadAll(out_read.get());
  run.err = ReadAll(err_read.get());
  return run;
}

// Broadcasts a registered message from another process, `count` times.
void Broadcast(const std::string& message_name, int count) {
  const ProgramRun run = RunProgram("taskbar_sender.exe", message_name + " " + std::to_string(count));
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exit_code, 0u) << run.err;
}

// Collects everything written to the process's standard error (the C runtime's descriptor 2
// and the Windows standard-error handle, which every module of the process shares).
class StderrCapture {
 public:
  StderrCapture() {
    wchar_t directory[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    GetTempFileNameW(directory, L"vpe", 0, path_);
    file_ = _wopen(path_, _O_RDWR | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::fflush(stderr);
    saved_descriptor_ = _dup(2);
    _dup2(file_, 2);
    saved_handle_ = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(2)));
  }
  ~StderrCapture() { Stop(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  bool ok() const { return file_ >= 0 && saved_descriptor_ >= 0; }

  // Ends the capture and returns what was written.
  std::string Stop() {
    if (file_ < 0) return text_;
    std::fflush(stderr);
    _dup2(saved_descriptor_, 2);
    _close(saved_descriptor_);
    SetStdHandle(STD_ERROR_HANDLE, saved_handle_);
    _lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    int read = 0;
    while ((read = _read(file_, buffer, sizeof(buffer))) > 0) {
      text_.append(buffer, static_cast<size_t>(read));
    }
    _close(file_);
    file_ = -1;
    DeleteFileW(path_);
    return text_;
  }

 private:
  wchar_t path_[MAX_PATH] = {};
  int file_ = -1;
  int saved_descriptor_ = -1;
  HANDLE saved_handle_ = nullptr;
  std::string text_;
};

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.ok()) << "engine window: error " << GetLastError(); }
  Engine engine_;
};

// ---- The library -----------------------------------------------------------------------------

TEST(VelmoraPluginLibrary, ExportsOnlyTheRegistrationFunction) {
  const HMODULE module = GetModuleHandleW(L"velmora_plugin.dll");
  ASSERT_NE(module, nullptr);
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  EXPECT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "VelmoraPluginCApiRegisterWithRegistrar");
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "VelmoraPluginCApiRegisterWithRegistrar")),
            reinterpret_cast<void*>(&VelmoraPluginCApiRegisterWithRegistrar));
}

// ---- Registration through the export ---------------------------------------------------------

TEST_F(DllTest, RegistrationInstallsTheChannelAndTheWindowCallback) {
  Register(engine_);
  EXPECT_TRUE(engine_.HasChannel("velmora"));
  EXPECT_EQ(engine_.WindowProcCallbacks(), 1u);
  const auto reply = engine_.Call("velmora", EncodeCall("getPlatformVersion"));
  ASSERT_TRUE(reply.has_value());
  // A success envelope holding a string that starts with "Windows ".
  ASSERT_GE(reply->size(), 3u + 8u);
  EXPECT_EQ((*reply)[0], 0x00);
  EXPECT_EQ((*reply)[1], 0x07);
  EXPECT_EQ((*reply)[2], reply->size() - 3);
  EXPECT_EQ(std::string(reply->begin() + 3, reply->begin() + 11), "Windows ");
}

TEST_F(DllTest, AnUnknownOrNullHandleRegistersNothing) {
  VelmoraPluginCApiRegisterWithRegistrar(nullptr);
  EXPECT_FALSE(engine_.HasChannel("velmora"));
  EXPECT_EQ(engine_.WindowProcCallbacks(), 0u);
}

// The engine's destruction handler of this module runs after the plug-in's, which the
// plug-in's wrapper armed first.
TestEngineRef g_destroyed_engine = nullptr;
std::optional<size_t> g_callbacks_at_destruction;
void OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef) {
  g_callbacks_at_destruction = TestEngineWindowProcCallbackCount(g_destroyed_engine);
}

TEST(VelmoraPluginDllDestruction, EngineShutdownWithdrawsThePluginsWindowCallback) {
  Engine engine;
  ASSERT_TRUE(engine.ok());
  Register(engine);
  Register(engine);
  ASSERT_EQ(engine.WindowProcCallbacks(), 1u);
  g_destroyed_engine = engine.get();
  g_callbacks_at_destruction.reset();
  FlutterDesktopPluginRegistrarSetDestructionHandler(engine.registrar(), OnRegistrarDestroyed);
  ASSERT_TRUE(engine.Destroy());
  ASSERT_TRUE(g_callbacks_at_destruction.has_value());
  EXPECT_EQ(*g_callbacks_at_destruction, 0u);
}

// ---- "taskbarCreated" for a broadcast from another process -----------------------------------

// A callback of this module, registered with the engine after the plug-in's.
bool CountTaskbarMessages(HWND, UINT message, WPARAM, LPARAM, void* user_data, LRESULT*) {
  if (message == TaskbarMessage()) ++*static_cast<int*>(user_data);
  return false;
}

TEST_F(DllTest, SendsTheExactCallOncePerBroadcastAndNothingForOtherMessages) {
  Register(engine_);
  int later_callback_saw = 0;
  FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(engine_.registrar(), CountTaskbarMessages,
                                                                  &later_callback_saw);

  Broadcast("TaskbarCreated", 1);
  EXPECT_EQ(TaskbarCalls(engine_), 1u);
  Broadcast("TaskbarCreated", 2);
  EXPECT_EQ(TaskbarCalls(engine_), 3u);
  // The plug-in's delegate returned nothing: later callbacks and the window saw each one.
  EXPECT_EQ(later_callback_saw, 3);
  EXPECT_EQ(engine_.DefaultProcessing(TaskbarMessage()), 3u);

  const UINT unrelated = RegisterWindowMessageW(L"VelmoraTestUnrelatedBroadcast");
  Broadcast("VelmoraTestUnrelatedBroadcast", 2);
  EXPECT_EQ(engine_.DefaultProcessing(unrelated), 2u);  // delivered, and ...
  EXPECT_EQ(engine_.Sent().size(), 3u);                 // ... nothing sent for it
  FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(engine_.registrar(), CountTaskbarMessages);
}

TEST_F(DllTest, EachInstanceSendsOnTheNewestChannel) {
  Register(engine_);
  Register(engine_);
  Broadcast("TaskbarCreated", 1);
  EXPECT_EQ(TaskbarCalls(engine_), 2u);

  Engine second;
  ASSERT_TRUE(second.ok());
  Register(second);
  Broadcast("TaskbarCreated", 1);
  EXPECT_EQ(TaskbarCalls(engine_), 2u);  // nothing new on the older channel
  EXPECT_EQ(TaskbarCalls(second), 3u);   // the first engine's two instances and its own

  ASSERT_TRUE(second.Destroy());
  Broadcast("TaskbarCreated", 1);
  EXPECT_EQ(TaskbarCalls(engine_), 2u);  // the newest channel went with its engine: silence
}

// ---- Standard error --------------------------------------------------------------------------

TEST(VelmoraPluginStderr, ThePluginWritesNothing) {
  StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  {
    Engine engine;
    Engine second;
    ASSERT_TRUE(engine.ok() && second.ok());
    Register(engine);
    Register(engine);
    Register(second);
    for (const char* method : {"getPlatformVersion", "taskbarCreated", "", "GetPlatformVersion"}) {
      ASSERT_TRUE(engine.Call("velmora", EncodeCall(method, EncodableValue(int32_t{1}))).has_value());
    }
    Broadcast("TaskbarCreated", 2);
    Broadcast("VelmoraTestUnrelatedBroadcast", 1);
    EXPECT_EQ(TaskbarCalls(second), 6u);
    ASSERT_TRUE(second.Destroy());
    Broadcast("TaskbarCreated", 1);
    ASSERT_TRUE(engine.Destroy());
  }
  // The capture's own control, one line down each way into standard error, so that an empty
  // capture cannot pass for silence. (What the client wrapper writes about undecodable
  // messages is the wrapper's, and differs between embeddings: no message here is one.)
  std::fputs("control: C stream\n", stderr);
  std::fflush(stderr);
  const char handle_line[] = "control: handle\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), handle_line, sizeof(handle_line) - 1, &written, nullptr);
  EXPECT_EQ(capture.Stop(), "control: C stream\ncontrol: handle\n");
}

// ---- "getPlatformVersion" under each Windows version -----------------------------------------

class RegistryKey {
 public:
  explicit RegistryKey(const std::wstring& path) {
    status_ = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
  }
  ~RegistryKey() {
    if (status_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  LONG SetString(const wchar_t* name, const std::wstring& value) {
    if (status_ != ERROR_SUCCESS) return status_;
    return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }

 private:
  HKEY key_ = nullptr;
  LONG status_ = ERROR_SUCCESS;
};

TEST(VelmoraPluginVersions, AnswersTheVersionWindowsReportsToTheHost) {
  const struct {
    const char* program;
    const wchar_t* wine_version;
    const char* answer;
  } cases[] = {
      {"version_host_vista.exe", L"vista", "Windows "},
      {"version_host_win7.exe", L"win7", "Windows 7"},
      {"version_host_win8.exe", L"win8", "Windows 8"},
      {"version_host_win81.exe", L"win81", "Windows 8"},
      {"version_host_win10.exe", L"win10", "Windows 10+"},
      // Without a manifest declaring Windows 10, Windows reports 6.2 to the program.
      {"version_host_plain_win10.exe", L"win10", "Windows 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    RegistryKey key(L"Software\\Wine\\AppDefaults\\" + Widen(c.program));
    ASSERT_EQ(key.SetString(L"Version", c.wine_version), ERROR_SUCCESS);
    const ProgramRun run = RunProgram(c.program, "");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, 0u) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, Hex(EncodeSuccess(EncodableValue(c.answer))));
  }
}

}  // namespace
