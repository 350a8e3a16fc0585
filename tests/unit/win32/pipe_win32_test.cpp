// The child's pipe on Windows: bytes a read returns together with ERROR_MORE_DATA are data.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "service/base/unique_handle.h"
#include "service/process/pipe_stream.h"
#include "service/process/process.h"

namespace helper {
namespace {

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
// pipe's reads (waiting, at once, blocking) takes it.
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
  {
    MessagePipe pipe(L"blocking");
    ASSERT_TRUE(pipe.server && pipe.client);
    PipeReader reader(std::move(pipe.server));
    std::string got;
    while (got.size() < 2 * MessagePipe::kMessage.size()) {
      const auto result = reader.read(buffer);
      ASSERT_EQ(result.status, PipeReader::Status::data) << "after " << got.size() << " bytes";
      got.append(buffer.data(), result.size);
    }
    EXPECT_EQ(got, std::string(MessagePipe::kMessage) + std::string(MessagePipe::kMessage));
  }
}

}  // namespace
}  // namespace helper
