// The Windows process backend: CreateProcessW with the child's standard error on a pipe, and an
// explicit list of exactly the handles the child inherits; the program file is held open, shared
// for reading only, from the launch policy's check until the process exists, and started by the
// path that was checked.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/base/os_error.h"
#include "service/base/utf16_win32.h"
#include "service/process/command_line.h"
#include "service/process/launch_messages.h"
#include "service/process/launch_plan.h"
#include "service/process/launch_policy.h"
#include "service/process/pipe_security_win32.h"
#include "service/process/process.h"
#include "service/process/windows_path.h"

namespace helper {

namespace {

// Calls `get(buffer, size)`, which returns the length written or needed, until the text fits.
template <class Get>
std::wstring system_text(Get get) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = get(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return {};
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string own_directory() {
  const std::wstring path =
      system_text([](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); });
  const auto separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::string{} : to_utf8(path.substr(0, separator));
}

std::string system_directory() {
  return to_utf8(system_text([](wchar_t* buffer, DWORD size) { return ::GetSystemDirectoryW(buffer, size); }));
}

std::string windows_directory() {
  return to_utf8(system_text([](wchar_t* buffer, DWORD size) { return ::GetWindowsDirectoryW(buffer, size); }));
}

std::string path_variable() {
  return to_utf8(
      system_text([](wchar_t* buffer, DWORD size) { return ::GetEnvironmentVariableW(L"PATH", buffer, size); }));
}

bool is_file(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(to_utf16(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

WindowsSearch search_locations() {
  WindowsSearch search;
  for (std::string directory : {own_directory(), system_directory(), windows_directory()}) {
    if (!directory.empty()) {
      search.directories.push_back(std::move(directory));
    }
  }
  for (auto& entry : windows_search_path(path_variable())) {
    search.directories.push_back(std::move(entry));
  }
  search.system_directory = system_directory();
  search.is_file = is_file;
  return search;
}

// A process/thread attribute list holding the one list of handles the child may inherit.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (initialised_) {
      ::DeleteProcThreadAttributeList(list());
    }
  }

  // 0 on success, else the error code.
  DWORD build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return ::GetLastError();
    }
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return ::GetLastError();
    }
    return 0;
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;         // must outlive the list, which points into it
  std::vector<std::uint64_t> storage_;  // the opaque list, suitably aligned
  bool initialised_ = false;
};

// An inheritable duplicate of one of the service's standard handles, or none when the service
// has none. The duplicate keeps the service's own handle as it is (inheritable or not).
UniqueHandle inheritable_standard_handle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return {};
  }
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &duplicate, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return UniqueHandle(duplicate);
}

// A name no other pipe has and nobody can guess: the process id and 128 random bits drawn for
// each pipe. With a serial number, or a part drawn once per process, one name seen would tell the
// next, and a local user could take them first and make every start fail. 0 or the error code.
DWORD unique_pipe_name(std::wstring& name) {
  std::array<unsigned char, 16> random{};
  if (::BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) <
      0) {
    return ERROR_GEN_FAILURE;
  }
  constexpr std::wstring_view kDigits = L"0123456789abcdef";
  name = L"\\\\.\\pipe\\tessaro-helper-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (const unsigned char byte : random) {
    name += kDigits[byte >> 4U];
    name += kDigits[byte & 0xfU];
  }
  return 0;
}

// A pipe whose read end can be read asynchronously: Windows' anonymous pipes cannot do overlapped
// reads, so the read end is the one instance of a uniquely named pipe, created first (a pipe of
// that name made by anyone else is refused, never joined), accepting local clients of the
// service's own account only; the write end is an ordinary handle opened on it at once, which
// takes the one instance, and lets the pipe's server identify it but never act as it (should the
// name ever be someone else's). Neither end is inheritable. Returns 0 or the error code.
DWORD open_pipe(UniqueHandle& read_end, UniqueHandle& write_end) {
  PipeSecurity security;
  if (const DWORD error = security.build(); error != 0) return error;
  SECURITY_ATTRIBUTES plain{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  DWORD error = ERROR_PIPE_BUSY;
  // A name taken meanwhile (ERROR_ACCESS_DENIED with FILE_FLAG_FIRST_PIPE_INSTANCE) is tried anew.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::wstring name;
    if (const DWORD failure = unique_pipe_name(name); failure != 0) return failure;
    read_end.reset(::CreateNamedPipeW(name.c_str(),
                                      PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      0, static_cast<DWORD>(kPipeBufferBytes), 0, security.attributes()));
    if (!read_end) {
      error = ::GetLastError();
      if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) continue;
      return error;
    }
    // The access an anonymous pipe's write end has: a child may query it as well as write.
    write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &plain, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!write_end) {
      error = ::GetLastError();
      read_end.reset();
      return error;
    }
    return 0;
  }
  return error;
}

// The path the system reports for an open file: long names, links and junctions resolved, with
// the "\\?\" prefix the policy's rule reads as the plain form. Empty when it cannot tell, with
// the reason in `error`.
std::string final_path(HANDLE file, DWORD& error) {
  std::wstring path = system_text([file](wchar_t* buffer, DWORD size) {
    return ::GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  });
  error = path.empty() ? ::GetLastError() : 0;
  return to_utf8(path);
}

// The program (for a batch file the script, which cmd.exe reads by its name), held with reading
// shared only: until the process exists nobody can write, rename or delete it. Opened for
// identification only, so that whatever answers the open (should the name lead to a pipe after
// all) learns who opens it but can never act as the service.
UniqueHandle hold_program(const std::string& program) {
  return UniqueHandle(::CreateFileW(to_utf16(program).c_str(), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

// Nothing when the held file is a file on a disk; else the answer. A directory (which the open
// above refuses already) gets what the system answers for starting one.
std::optional<std::string> refuse_unless_disk_file(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return std::string(kNotARegularFileMessage);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information)) return os_error_text(last_os_error());
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return os_error_text(ERROR_ACCESS_DENIED);
  return std::nullopt;
}

}  // namespace

std::variant<Pipe, std::string> create_pipe() {
  UniqueHandle read_end;
  UniqueHandle write_end;
  if (const DWORD error = open_pipe(read_end, write_end); error != 0) {
    return os_error_text(static_cast<int>(error));
  }
  return Pipe{PipeReader(std::move(read_end)), std::move(write_end)};
}

void ChildProcess::terminate_and_wait() noexcept {
  if (process_) {
    // Both may fail (the child may have ended by itself); the handles are released regardless.
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }
  process_.reset();
  thread_.reset();
}

namespace {

// Creates the process of `application` with `command_line`, its standard error on a new pipe,
// inheriting exactly its standard handles.
std::variant<LaunchedChild, std::string> create_child(const std::string& application, const std::string& line) {
  auto created = create_pipe();
  if (auto* failure = std::get_if<std::string>(&created)) return std::move(*failure);
  Pipe& pipe = std::get<Pipe>(created);
  UniqueHandle& write_end = pipe.write_end;
  // Only the child's end may be inherited, and only through the list below.
  if (!::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return os_error_text(last_os_error());
  }
  const UniqueHandle input = inheritable_standard_handle(STD_INPUT_HANDLE);
  const UniqueHandle output = inheritable_standard_handle(STD_OUTPUT_HANDLE);

  // Exactly these handles reach the child: not the service's sockets (which the HTTP library
  // creates inheritable), not another child's pipe.
  std::vector<HANDLE> handles{write_end.get()};
  for (const UniqueHandle* standard : {&input, &output}) {
    if (*standard) {
      handles.push_back(standard->get());
    }
  }
  InheritedHandles inherited(std::move(handles));
  if (const DWORD error = inherited.build(); error != 0) {
    return os_error_text(static_cast<int>(error));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.lpAttributeList = inherited.list();

  const std::wstring application_utf16 = to_utf16(application);
  std::wstring command_line = to_utf16(line);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application_utf16.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
    return os_error_text(last_os_error());
  }
  // The child holds its copy of the write end now; ours would keep the stream from ever ending.
  write_end.reset();
  return LaunchedChild{ChildProcess(UniqueHandle(info.hProcess), UniqueHandle(info.hThread)), std::move(pipe.reader)};
}

}  // namespace

std::variant<LaunchedChild, std::string> launch_child(const std::string& path, const std::string& arg,
                                                      const MakeRoom& make_room) {
  const auto policy = allowed_programs();
  // Nothing of the caller's is opened, or even looked up, before its form is known.
  if (auto refused = refuse_before_opening(path, policy.has_value())) {
    if (!refused->by_policy) make_room_if_asked(make_room);
    return std::move(refused->message);
  }
  auto planned = plan_windows_launch(path, arg, search_locations());
  if (auto* refusal = std::get_if<LaunchRefusal>(&planned)) {
    make_room_if_asked(make_room);
    return std::move(refusal->message);
  }
  const auto& plan = std::get<LaunchPlan>(planned);
  // A quote can be no part of a Windows file name; the system would refuse the name as invalid.
  // Refusing it here also keeps it from closing the quotes around the program in the command line.
  if (path.find('"') != std::string::npos) {
    make_room_if_asked(make_room);
    return os_error_text(ERROR_INVALID_NAME);
  }
  // The search may have found the program in a PATH directory on another machine.
  const std::string& program = plan.batch_script.empty() ? plan.application : plan.batch_script;
  if (auto refused = refuse_before_opening(program, policy.has_value())) {
    if (!refused->by_policy) make_room_if_asked(make_room);
    return std::move(refused->message);
  }
  // Everything that opens or reads the caller's file happens before the hub makes room, which
  // takes the child slot: a file slow to answer holds up this start alone.
  const UniqueHandle held = hold_program(program);
  if (!held) {
    const int error = last_os_error();
    make_room_if_asked(make_room);
    return os_error_text(error);
  }
  DWORD unknown = 0;
  const std::string checked = final_path(held.get(), unknown);
  if (policy && !launch_allowed(checked, *policy, PathStyle::windows)) {
    return launch_policy_refusal(checked.empty() ? program : plain_windows_path(checked));
  }
  std::optional<std::string> refused = refuse_unless_disk_file(held.get());
  if (!refused && checked.empty()) refused = os_error_text(static_cast<int>(unknown));
  // Started by the path checked, never the caller's again: a link on the caller's path may point
  // elsewhere by now, but the checked path has none, and its file is held. Whether cmd.exe runs
  // it is the checked file's to say too (a link named .exe may lead to a script); cmd.exe then
  // gets the checked script. The child still sees the caller's path as its name.
  const std::string started = refused ? std::string() : startable_windows_path(checked);
  const bool batch = !refused && is_batch_file(started);
  if (batch && arg.find_first_of("\r\n") != std::string::npos) refused = std::string(kBatchArgumentsMessage);
  make_room_if_asked(make_room);
  if (refused) return std::move(*refused);
  if (batch) {
    const std::string interpreter = plan.batch_script.empty() ? system_directory() + "\\cmd.exe" : plan.application;
    return create_child(interpreter, batch_command_line(started, arg));
  }
  return create_child(started, command_line(path, arg));
}

}  // namespace helper
