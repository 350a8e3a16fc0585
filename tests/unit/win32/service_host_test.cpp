#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../test_support.h"
#include "service/http/listener_failure.h"
#include "service/windows/service.h"

namespace {

// What the host told the service manager and how it tried to end the process, recorded instead
// of done. One recorder at a time: the host's hooks are process-wide.
struct Recorder {
  static inline std::vector<SERVICE_STATUS> reports;
  static inline std::vector<UINT> ends;
  static inline BOOL report_result = TRUE;

  static BOOL WINAPI set_status(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status) {
    reports.push_back(*status);
    return report_result;
  }
  static void end_process(UINT code) { ends.push_back(code); }
};

// A handle value the recorder accepts; the system never sees it.
const auto kFakeHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<uintptr_t>(0x1234));

class ServiceHost : public testing::Test {
 protected:
  void SetUp() override {
    Recorder::reports.clear();
    Recorder::ends.clear();
    Recorder::report_result = TRUE;
    previous_ = helper::set_host_hooks({&Recorder::set_status, &Recorder::end_process});
    helper::set_status_handle(kFakeHandle);
  }
  void TearDown() override {
    helper::set_host_hooks(previous_);
    helper::set_status_handle(nullptr);
  }

 private:
  helper::HostHooks previous_;
};

void expect_status(const SERVICE_STATUS& s, DWORD state, DWORD accepted, DWORD win32_exit_code) {
  EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(s.dwCurrentState, state);
  EXPECT_EQ(s.dwControlsAccepted, accepted);
  EXPECT_EQ(s.dwWin32ExitCode, win32_exit_code);
  EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(s.dwCheckPoint, 0u);
  EXPECT_EQ(s.dwWaitHint, 0u);
}

TEST_F(ServiceHost, EveryControlButStopIsAnsweredWithoutReportOrEnd) {
  const struct {
    DWORD control;
    DWORD answer;
  } rows[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDREMOVE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDENABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDDISABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_TIMECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_TRIGGEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {128, ERROR_CALL_NOT_IMPLEMENTED},  // user-defined controls
      {200, ERROR_CALL_NOT_IMPLEMENTED},
      {255, ERROR_CALL_NOT_IMPLEMENTED},
      {0, ERROR_CALL_NOT_IMPLEMENTED},  // not defined
      {17, ERROR_CALL_NOT_IMPLEMENTED},
      {31, ERROR_CALL_NOT_IMPLEMENTED},
      {33, ERROR_CALL_NOT_IMPLEMENTED},
      {127, ERROR_CALL_NOT_IMPLEMENTED},
      {256, ERROR_CALL_NOT_IMPLEMENTED},
      {0xFFFFFFFF, ERROR_CALL_NOT_IMPLEMENTED},
  };
  int data = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(helper::handle_control(row.control, 0, nullptr, nullptr), row.answer) << row.control;
    EXPECT_EQ(helper::handle_control(row.control, 7, &data, &data), row.answer) << row.control;
  }
  EXPECT_TRUE(Recorder::reports.empty());
  EXPECT_TRUE(Recorder::ends.empty());
}

TEST_F(ServiceHost, StopReportsStoppedAndLeavesTheEndToTheDispatcherThread) {
  EXPECT_EQ(helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(Recorder::reports.size(), 1u);
  expect_status(Recorder::reports[0], SERVICE_STOPPED, 0, NO_ERROR);
  EXPECT_TRUE(Recorder::ends.empty());
}

TEST_F(ServiceHost, StopEndsTheProcessItselfWhenTheReportFails) {
  Recorder::report_result = FALSE;
  helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_EQ(Recorder::reports.size(), 1u);
  EXPECT_EQ(Recorder::ends, std::vector<UINT>{0});
}

TEST_F(ServiceHost, StopEndsTheProcessItselfWithoutAStatusHandle) {
  helper::set_status_handle(nullptr);
  helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  EXPECT_TRUE(Recorder::reports.empty());
  EXPECT_EQ(Recorder::ends, std::vector<UINT>{0});
}

TEST_F(ServiceHost, ListenerFailureReportsTheSocketErrorAndEndsWithItsCode) {
  helper::on_listener_failure(10048);
  ASSERT_EQ(Recorder::reports.size(), 1u);
  expect_status(Recorder::reports[0], SERVICE_STOPPED, 0, 10048);
  EXPECT_EQ(Recorder::ends, std::vector<UINT>{static_cast<UINT>(helper::kListenerFailureExitCode)});
}

TEST(ServiceStatus, RunningAcceptsOnlyStop) {
  expect_status(helper::running_status(), SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR);
}

// The real end of the process, in a child process of the test: whichever thread ends it after a
// stop, the exit code is 0; after a listener failure it is the listener failure code.
using ServiceHostDeathTest = ServiceHost;

TEST_F(ServiceHostDeathTest, DispatcherThreadEndsWithZeroAfterAStop) {
  EXPECT_EXIT(
      {
        helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        helper::set_host_hooks({&Recorder::set_status, nullptr});
        helper::end_after_dispatch();
      },
      testing::ExitedWithCode(0), "");
}

// Wine runs the handler on a thread of its own and lets the dispatcher return as soon as STOPPED
// is reported: the main thread must not end the process before the handler has answered.
std::atomic<bool> slow_report_made{false};

BOOL WINAPI slow_set_status(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS) {
  slow_report_made.store(true);
  // Simulates a handler thread that is slow to get back to the dispatcher.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::fprintf(stderr, "handler answering\n");
  std::fflush(stderr);
  return TRUE;
}

TEST_F(ServiceHostDeathTest, DispatcherThreadLetsAStopOnAnotherThreadAnswerFirst) {
  EXPECT_EXIT(
      {
        helper::set_host_hooks({&slow_set_status, nullptr});
        std::thread handler([] { helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr); });
        handler.detach();
        helper::test::wait_until([] { return slow_report_made.load(); }, std::chrono::seconds(10));
        helper::end_after_dispatch();
      },
      testing::ExitedWithCode(0), "handler answering");
}

// The setting is for the whole process and cannot be taken back: set in a child process of the
// test. Wine accepts it and reads back nothing set (tests/tools/junction_probe.exe shows that
// without the service), so there the test cannot tell.
TEST(ServiceHostLinksDeathTest, OnlyAdministratorsJunctionsAreFollowedOnceTheServiceHasStarted) {
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine keeps no redirection trust setting; tests/tools/junction_probe.exe shows it";
  }
  EXPECT_EXIT(
      {
        if (!helper::trust_only_administrators_links()) std::_Exit(2);
        PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY seen{};
        const BOOL read =
            GetProcessMitigationPolicy(GetCurrentProcess(), ProcessRedirectionTrustPolicy, &seen, sizeof seen);
        std::_Exit(read != FALSE && seen.EnforceRedirectionTrust != 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHostDeathTest, HandlerEndsWithZeroWhenTheReportFails) {
  EXPECT_EXIT(
      {
        Recorder::report_result = FALSE;
        helper::set_host_hooks({&Recorder::set_status, nullptr});
        helper::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
        std::_Exit(3);  // the handler returned: wrong
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(ServiceHostDeathTest, DispatcherThreadEndsWithTheListenerCodeAfterAListenerFailure) {
  EXPECT_EXIT(
      {
        helper::on_listener_failure(10048);  // recorded: the process lives on
        helper::set_host_hooks({&Recorder::set_status, nullptr});
        helper::end_after_dispatch();
      },
      testing::ExitedWithCode(helper::kListenerFailureExitCode), "");
  EXPECT_EXIT(
      {
        helper::set_host_hooks({&Recorder::set_status, nullptr});
        helper::on_listener_failure(10048);
      },
      testing::ExitedWithCode(helper::kListenerFailureExitCode), "");
}

}  // namespace
