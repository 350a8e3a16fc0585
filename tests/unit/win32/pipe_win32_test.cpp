// The child's pipe on Windows: bytes a read returns together with ERROR_MORE_DATA are data; the
// pipe lets in the service's own account only, under a name nobody can guess from another, and its
// client end lets the pipe's server identify the client but never act as it.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../test_paths.h"
#include "../test_pipes.h"
#include "service/base/unique_handle.h"
#include "service/process/pipe_security_win32.h"
#include "service/process/pipe_stream.h"
#include "service/process/process.h"

namespace helper {
namespace {

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The user of this process's token.
std::vector<std::uint64_t> token_user() {
  HANDLE raw = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw));
  const UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<std::uint64_t> user((size + 7) / 8);
  EXPECT_TRUE(::GetTokenInformation(raw, TokenUser, user.data(), size, &size));
  return user;
}
PSID sid_of(std::vector<std::uint64_t>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// The name of the pipe `end` belongs to, as the system tells it ("\name").
std::wstring pipe_name(HANDLE end) {
  std::vector<std::uint64_t> storage(128);
  if (!::GetFileInformationByHandleEx(end, FileNameInfo, storage.data(), static_cast<DWORD>(storage.size() * 8))) {
    ADD_FAILURE() << "no name: " << ::GetLastError();
    return {};
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(storage.data());
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

// Runs the program that shows, without the service, whether this system enforces `what` of a
// pipe's security as Windows does (tests/tools/pipe_security_probe.cpp): its exit status.
DWORD probe_pipe_security(const std::wstring& what) {
  const std::string tools = test::tools_dir();
  const std::wstring program = std::wstring(tools.begin(), tools.end()) + L"/pipe_security_probe.exe";
  std::wstring line = L"\"" + program + L"\" " + what;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "the probe did not start: " << ::GetLastError();
    return 2;
  }
  const UniqueHandle process(info.hProcess);
  const UniqueHandle thread(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 2;
  ::GetExitCodeProcess(info.hProcess, &status);
  EXPECT_NE(status, 2u) << "the probe could not be set up";
  return status;
}

// A message-mode pipe hands out a message larger than the read's buffer in parts, each read but
// the last reporting ERROR_MORE_DATA with its bytes: a byte-mode pipe is not documented to do so,
// and this is the one way to make a read do it. Every part reaches the reader, whichever of the
// pipe's reads (waiting, at once) takes it.
// A message-mode pipe holding two messages of 32 bytes, each written at once.
struct MessagePipe {
  static constexpr std::string_view kMessage = "0123456789abcdefghijklmnopqrstuv";
  UniqueHandle server;
  UniqueHandle client;

  explicit MessagePipe(const wchar_t* what) {
    const std::wstring name =
        std::wstring(L"\\\\.\\pipe\\helper-more-data-") + what + L"-" + std::to_wstring(::GetCurrentProcessId());
    server.reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 4096, 0, nullptr));
    EXPECT_TRUE(server) << ::GetLastError();
    client.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(client) << ::GetLastError();
    for (int i = 0; i < 2; ++i) {
      DWORD written = 0;
      EXPECT_TRUE(::WriteFile(client.get(), kMessage.data(), static_cast<DWORD>(kMessage.size()), &written, nullptr));
    }
  }
};

// A message-mode pipe hands out a message larger than the read's buffer in parts, each read but
// the last reporting ERROR_MORE_DATA with its bytes: a byte-mode pipe is not documented to do so,
// and this is the one way to make a read do it. Every part reaches the reader, whichever of the
// pipe's reads (waiting, at once) takes it.
TEST(WindowsPipe, BytesReadWithMoreDataAreData) {
  std::array<char, 8> buffer{};
  {
    MessagePipe pipe(L"stream");
    ASSERT_TRUE(pipe.server && pipe.client);
    boost::asio::io_context io;
    PipeStream stream(io);
    ASSERT_FALSE(adopt_pipe(PipeReader(std::move(pipe.server)), stream));
    boost::system::error_code error;
    std::size_t size = 0;
    stream.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& e, std::size_t n) {
      error = e;
      size = n;
    });
    io.run();
    EXPECT_TRUE(read_returned_data(error)) << error.message();
    EXPECT_EQ(classify_pipe_read(error, size), PipeReadOutcome::data);
    std::string got(buffer.data(), size);
    for (std::size_t n = 1; got.size() < 2 * MessagePipe::kMessage.size() && n != 0;) {
      n = read_waiting(stream, buffer);
      got.append(buffer.data(), n);
    }
    EXPECT_EQ(got, std::string(MessagePipe::kMessage) + std::string(MessagePipe::kMessage));
  }
}

// The pipe the service makes is owned by its account and lets in that account only: one entry.
TEST(WindowsPipe, DescriptorLetsInTheServiceAccountOnly) {
  auto created = create_pipe();
  ASSERT_TRUE(std::holds_alternative<Pipe>(created)) << std::get<std::string>(created);
  const NativePipe end = std::get<Pipe>(created).reader.release();
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(::GetSecurityInfo(end.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  const std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
  auto user = token_user();
  ASSERT_NE(owner, nullptr);
  EXPECT_TRUE(::EqualSid(owner, sid_of(user)));
  ASSERT_NE(dacl, nullptr) << "a null DACL lets everybody in";
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(::GetAce(dacl, 0, &ace));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(::EqualSid(const_cast<DWORD*>(&allowed->SidStart), sid_of(user)));
}

// Names drawn for each pipe: nothing of one tells another (a part drawn once per process and a
// serial number would share all but a few digits).
TEST(WindowsPipe, NamesShareNoRandomPart) {
  std::set<std::wstring> halves;
  for (int i = 0; i < 8; ++i) {
    auto created = create_pipe();
    ASSERT_TRUE(std::holds_alternative<Pipe>(created)) << std::get<std::string>(created);
    const NativePipe end = std::get<Pipe>(created).reader.release();
    const std::wstring name = pipe_name(end.get());
    const std::wstring prefix = L"\\tessaro-helper-" + std::to_wstring(::GetCurrentProcessId()) + L"-";
    ASSERT_EQ(name.substr(0, prefix.size()), prefix);
    const std::wstring random = name.substr(prefix.size());
    ASSERT_EQ(random.size(), 32u) << "128 bits in hexadecimal";
    EXPECT_EQ(random.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
    halves.insert(random.substr(0, 16));
    halves.insert(random.substr(16));
  }
  EXPECT_EQ(halves.size(), 16u);
}

// Another account's open is refused: here an anonymous one, the identity any process may take.
// Wine does not check a pipe's DACL at open (tests/tools/pipe_security_probe.cpp "dacl": a pipe
// whose DACL lets nobody in is opened by its creator, while an event with that DACL is refused)
// nor can it impersonate the anonymous token.
TEST(WindowsPipe, AnOpenTheDescriptorDoesNotAllowIsRefused) {
  if (probe_pipe_security(L"dacl") != 0) {
    GTEST_SKIP() << "this system lets a pipe be opened whatever its DACL says: pipe_security_probe dacl";
  }
  PipeSecurity security;
  ASSERT_EQ(security.build(), 0u);
  const std::wstring name = L"\\\\.\\pipe\\helper-own-account-" + std::to_wstring(::GetCurrentProcessId());
  const UniqueHandle server(
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, security.attributes()));
  ASSERT_TRUE(server) << ::GetLastError();
  ASSERT_TRUE(::ImpersonateAnonymousToken(::GetCurrentThread())) << ::GetLastError();
  const UniqueHandle anonymous(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  const DWORD error = ::GetLastError();
  ::RevertToSelf();
  EXPECT_FALSE(anonymous);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The service's own account is let in.
  const UniqueHandle own(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(own) << ::GetLastError();
}

// The pipe's server, whoever it is, may identify the child's end but not act as it. Wine hands
// out an impersonation-level token whatever the client asked (pipe_security_probe sqos).
TEST(WindowsPipe, ServerMayIdentifyTheClientEndButNotActAsIt) {
  if (probe_pipe_security(L"sqos") != 0) {
    GTEST_SKIP() << "this system ignores a pipe client's impersonation level: pipe_security_probe sqos";
  }
  auto created = test::make_pipe();
  ASSERT_TRUE(std::holds_alternative<test::TestPipe>(created)) << std::get<std::string>(created);
  test::TestPipe& pipe = std::get<test::TestPipe>(created);
  NativePipe end = pipe.reader.release();
  const HANDLE server = end.get();
  test::BlockingReader reader{PipeReader(std::move(end))};
  ASSERT_TRUE(pipe.writer.write("x"));
  std::array<char, 1> byte{};
  // A server impersonates its client once it has read from it.
  ASSERT_EQ(reader.read(byte).status, test::BlockingReader::Status::data);
  ASSERT_TRUE(::ImpersonateNamedPipeClient(server)) << ::GetLastError();
  HANDLE raw = nullptr;
  const bool opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
  ::RevertToSelf();
  ASSERT_TRUE(opened);
  const UniqueHandle token(raw);
  SECURITY_IMPERSONATION_LEVEL level{};
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(raw, TokenImpersonationLevel, &level, sizeof level, &size));
  EXPECT_EQ(level, SecurityIdentification);
}

}  // namespace
}  // namespace helper
