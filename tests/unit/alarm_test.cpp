// The connection's alarm: calls back once its due time has passed while armed, never after it is
// gone, and keeps a failing callback inside its own handler.
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "service/http/deadline.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

struct AlarmCase {
  const char* name;
  bool disarm;       // disarmed after arming
  bool destroy;      // the alarm is gone before its time
  bool rearm_later;  // armed again, further out, before the first due time
  bool throws;       // the callback throws
  int expected_calls;
};

void PrintTo(const AlarmCase& c, std::ostream* out) { *out << c.name; }

class AlarmCases : public ::testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmCases, CallBackOnlyWhenDueWhileArmed) {
  const AlarmCase& c = GetParam();
  boost::asio::io_context io;
  int calls = 0;
  std::optional<Alarm::Clock::time_point> called_at;
  auto alarm = std::make_unique<Alarm>(io.get_executor(), [&] {
    ++calls;
    called_at = Alarm::Clock::now();
    if (c.throws) throw std::bad_alloc();
  });
  const auto armed_at = Alarm::Clock::now();
  alarm->arm(20ms);
  if (c.rearm_later) alarm->arm(60ms);
  if (c.disarm) alarm->disarm();
  if (c.destroy) alarm.reset();
  EXPECT_NO_THROW(io.run_for(5s));  // returns as soon as nothing is left to wait for
  EXPECT_EQ(calls, c.expected_calls);
  if (calls != 0) {
    EXPECT_GE(*called_at - armed_at, c.rearm_later ? 60ms : 20ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Alarm, AlarmCases,
                         ::testing::Values(AlarmCase{"Armed", false, false, false, false, 1},
                                           AlarmCase{"Disarmed", true, false, false, false, 0},
                                           AlarmCase{"Destroyed", false, true, false, false, 0},
                                           AlarmCase{"MovedLater", false, false, true, false, 1},
                                           AlarmCase{"CallbackThrows", false, false, false, true, 1}),
                         [](const ::testing::TestParamInfo<AlarmCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace helper
