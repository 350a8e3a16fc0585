// The notice of a connection's end reaches the host's listener once per connection, from
// whichever object holds it last.
#include "service/http/connection_end.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace helper {
namespace {

struct CountingListener final : ConnectionEndListener {
  int ends = 0;
  void connection_ended() noexcept override { ++ends; }
};

// Installs a listener for one test, and none again afterwards.
class ConnectionEnd : public ::testing::Test {
 protected:
  ConnectionEnd() { listen_to_connection_ends(&listener); }
  ~ConnectionEnd() override { listen_to_connection_ends(nullptr); }
  CountingListener listener;
};

TEST_F(ConnectionEnd, EachNoticeTellsOnceWhereverItWent) {
  {
    ConnectionEndNotice notice;
    EXPECT_EQ(listener.ends, 0);
  }
  EXPECT_EQ(listener.ends, 1);

  std::optional<ConnectionEndNotice> moved(ConnectionEndNotice{});
  EXPECT_EQ(listener.ends, 1) << "a moved-from notice tells nothing";
  ConnectionEndNotice holder = std::move(*moved);
  moved.reset();
  EXPECT_EQ(listener.ends, 1);

  ConnectionEndNotice other;
  holder = std::move(other);  // the notice replaced is told at once
  EXPECT_EQ(listener.ends, 2);
}

TEST_F(ConnectionEnd, NoListenerNoNotice) {
  listen_to_connection_ends(nullptr);
  { ConnectionEndNotice notice; }
  EXPECT_EQ(listener.ends, 0);
}

}  // namespace
}  // namespace helper
