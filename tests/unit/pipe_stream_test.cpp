// What a completed read of a child's pipe means for its stream: bytes a read returns are data,
// whatever it reported with them.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <cstddef>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "service/process/pipe_stream.h"

namespace helper {
namespace {

// The size is what decides first: 5 bytes are data with or without an error. Only at size 0 does
// the code matter: none means read again, eof or broken_pipe ends the stream, and other failures
// are errors.
TEST(PipeRead, OutcomeOfEveryKindOfCompletion) {
  struct Case {
    const char* what;
    boost::system::error_code error;
    std::size_t size;
    PipeReadOutcome outcome;
  };
  // A vector rather than an array, so that the Windows-only cases can be appended below.
  std::vector<Case> cases{
      {"bytes", {}, 5, PipeReadOutcome::data},
      {"an empty read (a zero-byte write)", {}, 0, PipeReadOutcome::again},
      {"the end of a POSIX pipe", boost::asio::error::eof, 0, PipeReadOutcome::end},
      {"every writer of a Windows pipe gone", boost::asio::error::broken_pipe, 0, PipeReadOutcome::end},
      {"a failed read", boost::asio::error::operation_aborted, 0, PipeReadOutcome::error},
      {"a read refused", boost::asio::error::access_denied, 0, PipeReadOutcome::error},
  };
#ifdef _WIN32
  const boost::system::error_code more_data(ERROR_MORE_DATA, boost::asio::error::get_system_category());
  cases.push_back({"bytes with more waiting", more_data, 5, PipeReadOutcome::data});
  // Here the error must not count as a failure: more bytes are waiting, so ending the stream would
  // lose them.
  cases.push_back({"nothing yet with more waiting", more_data, 0, PipeReadOutcome::again});
#endif
  for (const Case& c : cases) {
    EXPECT_EQ(classify_pipe_read(c.error, c.size), c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace helper
