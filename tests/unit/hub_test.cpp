// The hub through the real process backend, with tests/tools/child as the launched program.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "service/base/os_error.h"
#include "service/hub/hub.h"
#include "service/hub/line_splitter.h"
#include "test_pipes.h"
#include "test_support.h"

namespace helper {
namespace {

using namespace std::string_literals;
using test::kPatience;
using test::lines_of;
using test::wait_for_line;

// A hub of its own per test, whose output readers report when they are done.
class HubTest : public ::testing::Test {
 protected:
  ~HubTest() override {
    hub.stop_child();
    EXPECT_TRUE(readers.wait_all_finished()) << "an output reader is still running";
  }

  // Starts the child with `script` and expects success.
  void start(const std::string& script) { ASSERT_EQ(hub.start_child(test::child_path(), script), ""); }

  // Starts the child with `script`, lets it run to its end and returns everything it logged.
  std::vector<std::string> run_to_end(const std::string& script) {
    EXPECT_EQ(hub.start_child(test::child_path(), script), "");
    EXPECT_TRUE(readers.wait_all_finished());
    return lines_of(*log);
  }

  long long started_pid() {
    const auto line = wait_for_line(*log, "pid ");
    EXPECT_TRUE(line.has_value());
    return line ? test::pid_from_line(*line) : -1;
  }

  std::shared_ptr<LogRing> log = std::make_shared<LogRing>();
  test::ReaderTracker readers;
  Hub hub{log, readers.starter()};
};

TEST_F(HubTest, ArgumentReachesTheChildExactlyAsOneArgument) {
  // The child's script ends at "#"; everything after it is payload that must arrive untouched.
  const std::string payloads[] = {
      "plain",
      "with blanks  inside",
      " leading and trailing ",
      "tab\there",
      "quote\"inside",
      "\"",
      "\"\"",
      "back\\slash",
      "trailing\\",
      "trailing blank\\",
      "\\\\server\\share\\",
      "a\\\"b",
      "a\\\\\"b c\\\\",
      "%PATH% & | < > ^ ! ( )",
      "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80",
  };
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    const std::string arg = "argv#" + payload;
    const auto lines = run_to_end(arg);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(test::decode_argv_line(lines.back()), std::vector<std::string>{arg});
  }
}

TEST_F(HubTest, EmptyArgumentArrivesAsOneEmptyArgument) {
  // An empty script makes the child print its arguments; with no argument at all it would exit 3
  // and print an argv line without any.
  EXPECT_EQ(run_to_end(""), std::vector<std::string>{"argv x"});
}

TEST_F(HubTest, StopEndsTheChildBeforeItReturns) {
  start("pid;sleep:60000");
  const test::ProcessWatch child(started_pid());
  ASSERT_TRUE(child.valid());
  EXPECT_FALSE(child.ended());
  EXPECT_TRUE(hub.has_child());

  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_TRUE(child.ended());
#ifdef _WIN32
  EXPECT_EQ(child.exit_code(), 1u);
#endif
  EXPECT_FALSE(hub.has_child());
  EXPECT_EQ(hub.stop_child(), "");  // a second stop is a no-op
  EXPECT_TRUE(readers.wait_all_finished());
  EXPECT_EQ(lines_of(*log).size(), 1u);  // a stop logs nothing
}

TEST_F(HubTest, StopAfterTheChildEndedByItselfIsQuiet) {
  start("exit:7");
  ASSERT_TRUE(readers.wait_all_finished());
  EXPECT_TRUE(hub.has_child());  // the record stays until a stop or start takes it out
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_FALSE(hub.has_child());
  EXPECT_EQ(test::log_text(*log), "");
}

TEST_F(HubTest, StartReplacesTheRunningChild) {
  start("pid;sleep:60000");
  const test::ProcessWatch first(started_pid());
  ASSERT_TRUE(first.valid());

  start("err:second\\n;pid;sleep:60000");
  EXPECT_TRUE(first.ended());  // ended before the new start returned
#ifdef _WIN32
  EXPECT_EQ(first.exit_code(), 1u);
#endif
  ASSERT_TRUE(test::wait_until([&] { return lines_of(*log).size() >= 3; }));
  const auto lines = lines_of(*log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "second");
  const test::ProcessWatch second(test::pid_from_line(lines[2]));
  EXPECT_FALSE(second.ended());
}

// A child that has ended by itself stays in the slot until the next start or stop, which reaps it
// and goes on as with a running child.
TEST_F(HubTest, StartAfterTheChildEndedByItselfLaunchesTheNext) {
  start("pid;exit:7");
  {
    const test::ProcessWatch ended(started_pid());
    ASSERT_TRUE(test::wait_until([&] { return ended.ended(); }));
  }
  ASSERT_TRUE(hub.has_child());
  start("err:second\\n;pid;sleep:60000");
  ASSERT_TRUE(test::wait_until([&] { return test::lines_of(*log).size() >= 3; }));
  const auto lines = test::lines_of(*log);
  EXPECT_EQ(lines[1], "second");
  const test::ProcessWatch running(test::pid_from_line(lines[2]));
  ASSERT_TRUE(running.valid());
  EXPECT_FALSE(running.ended());
}

TEST_F(HubTest, LinesReachTheLogWithoutTheirTerminators) {
  struct Case {
    std::string script;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"err:abc\\r\\n", {"abc"}},
      {"err:abc\\n", {"abc"}},
      {"err:abc\\r\\r\\n", {"abc\r"}},
      {"err:\\n", {""}},
      {"err:abc", {"abc"}},
      {"err:abc\\r", {"abc\r"}},
      {"err:one\\ntwo\\n\\nthree", {"one", "two", "", "three"}},
      {"err:ab;sleep:300;err:c\\n", {"abc"}},  // a line written in two pieces
      {"err:\\xff\\xfebad\\n;err:good\\n;err:caf\\xe9\\n;err:still here\\n",
       {"\xEF\xBF\xBD\xEF\xBF\xBD"
        "bad",
        "good", "caf\xEF\xBF\xBD", "still here"}},
      {"err:;err:after an empty write\\n", {"after an empty write"}},
      {"out:to standard output\\n;err:only this\\n;out:more\\n", {"only this"}},
      {"exit:3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto case_log = std::make_shared<LogRing>();
    Hub case_hub(case_log, readers.starter());
    EXPECT_EQ(case_hub.start_child(test::child_path(), c.script), "");
    EXPECT_TRUE(readers.wait_all_finished());
    EXPECT_EQ(lines_of(*case_log), c.lines);
  }
}

// Longer than the read buffer: whole. Longer than kMaxLineBytes: pieces of that size.
TEST_F(HubTest, LongLinesArriveWholeUpToTheBoundAndInPiecesBeyond) {
  const auto lines = run_to_end("lines:1:20000;lines:1:300000");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "1" + std::string(19999, '.'));
  EXPECT_EQ(lines[1], "1" + std::string(kMaxLineBytes - 1, '.'));
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(lines[i], std::string(kMaxLineBytes, '.'));
  EXPECT_EQ(lines[5], std::string(300000 - 4 * kMaxLineBytes, '.'));
}

TEST_F(HubTest, HundredFiftyLinesLeaveTheLastHundred) {
  const auto lines = run_to_end("lines:150:12");
  ASSERT_EQ(lines.size(), kLogCapacity);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string expected = std::to_string(51 + i);
    expected.resize(12, '.');
    EXPECT_EQ(lines[i], expected);
  }
}

TEST_F(HubTest, LinesWrittenBeforeTheStopStillArrive) {
  // The reader is held back, so the lines are still in the pipe when the child is killed.
  const test::TempDir dir;
  const std::string written = dir.file("written");
  readers.hold();
  start("lines:50:8;err:last words\\n;touch:" + test::script_text(written) + ";sleep:60000");
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(test::utf8_path(written)); }));
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_EQ(test::log_text(*log), "");
  readers.release();
  ASSERT_TRUE(readers.wait_all_finished());
  const auto lines = lines_of(*log);
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "1.......");
  EXPECT_EQ(lines[49], "50......");
  EXPECT_EQ(lines[50], "last words");
}

TEST_F(HubTest, GrandchildKeepsThePipeAndItsLinesArriveAfterTheStop) {
  const test::TempDir dir;
  const std::string go = dir.file("go");
  start("spawn(pid;waitfile:" + test::script_text(go) + ";err:from the grandchild\\n);err:parent\\n;sleep:60000");
  ASSERT_TRUE(wait_for_line(*log, "parent")) << "log:\n" << test::log_text(*log);
  const auto grandchild_line = wait_for_line(*log, "pid ");
  ASSERT_TRUE(grandchild_line) << "log:\n" << test::log_text(*log);
  const test::ProcessWatch grandchild(test::pid_from_line(*grandchild_line));

  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_FALSE(grandchild.ended()) << "log:\n" << test::log_text(*log);  // only the child itself is ended
  EXPECT_LT(readers.finished(), readers.started());                      // the grandchild still holds the pipe

  test::touch(go);
  std::error_code no_answer;  // the message must not throw
  EXPECT_TRUE(wait_for_line(*log, "from the grandchild"))
      << "log:\n"
      << test::log_text(*log) << "grandchild ended: " << grandchild.ended()
      << ", go exists: " << std::filesystem::exists(test::utf8_path(go), no_answer);
  EXPECT_TRUE(readers.wait_all_finished());
  if (!grandchild.ended()) {
    grandchild.kill();
  }
}

TEST_F(HubTest, FailedLaunchesAnswerAndLogTheirMessage) {
  struct Case {
    std::string path;
    std::string arg;
    std::string message;
  };
  const Case cases[] = {
      {"", "x", "program path has no file name"},
      {test::tools_dir() + "/", "x", "program path has no file name"},
      {"no-such-program-anywhere", "x", "program not found"},
      {test::child_path() + "\0"s, "x", "nul byte found in provided data"},
      {test::child_path(), "x\0y"s, "nul byte found in provided data"},
      {test::tools_dir() + "/no-such-program", "x", os_error_text(2)},
  };
  start("pid;sleep:60000");
  const test::ProcessWatch running(started_pid());
  std::size_t entries = lines_of(*log).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hub.start_child(c.path, c.arg), c.message);
    EXPECT_FALSE(hub.has_child());
    const auto lines = lines_of(*log);
    ASSERT_EQ(lines.size(), ++entries);  // one entry per failure, even the same one twice
    EXPECT_EQ(lines.back(), c.message);
  }
  EXPECT_TRUE(running.ended());  // the failed launch stopped the child that ran before it
  EXPECT_EQ(test::log_text(*log).substr(test::log_text(*log).size() - os_error_text(2).size() - 1),
            os_error_text(2) + "\n");

  // A launch after failures works normally and logs nothing by itself.
  const auto before = test::log_text(*log);
  start("exit:0");
  ASSERT_TRUE(readers.wait_all_finished());
  EXPECT_EQ(test::log_text(*log), before);
}

TEST_F(HubTest, BareNameIsFoundInTheServiceDirectory) {
  // The tests' own executable stands in for the service: its directory is searched first.
  const auto copy = test::own_directory() / ("helper-own-dir-probe" + test::executable_suffix());
  std::filesystem::copy_file(test::child_path() + test::executable_suffix(), copy,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(hub.start_child("helper-own-dir-probe", "err:from the own directory\\n"), "");
  EXPECT_TRUE(wait_for_line(*log, "from the own directory"));
  hub.stop_child();
  EXPECT_TRUE(readers.wait_all_finished());
  std::error_code ignored;
  std::filesystem::remove(copy, ignored);
}

TEST_F(HubTest, ExecFailureIsAFailedLaunchNeverAChild) {
  const test::TempDir dir;
  const std::string not_a_program = dir.file("data.txt");
  test::touch(not_a_program);
  const std::string message = hub.start_child(not_a_program, "x");
  EXPECT_TRUE(message.ends_with(")")) << message;
  EXPECT_NE(message.find(" (os error "), std::string::npos) << message;
  EXPECT_FALSE(hub.has_child());
  EXPECT_EQ(lines_of(*log), std::vector<std::string>{message});
}

// A hub whose reader starter can be made to fail: the child must not outlive the failure.
TEST(HubReaderStart, FailureStopsTheChildAndAnswersWithTheMessage) {
  auto log = std::make_shared<LogRing>();
  std::atomic<bool> fail{true};
  std::atomic<bool> throw_instead{false};
  std::optional<test::ProcessWatch> victim;
  test::ReaderTracker readers;
  const ReaderStarter real = readers.starter();
  Hub hub(log, [&](PipeReader&& pipe, std::shared_ptr<LogRing> ring) {
    if (!fail) {
      return real(std::move(pipe), std::move(ring));
    }
    // Learn which child this is from its first line, then report the failure.
    std::string text;
    std::array<char, 64> buffer;
    test::BlockingReader reader(std::move(pipe));
    while (text.find('\n') == std::string::npos) {
      const auto result = reader.read(buffer);
      if (result.status != test::BlockingReader::Status::data) {
        break;
      }
      text.append(buffer.data(), result.size);
    }
    victim.emplace(test::pid_from_line(text.substr(0, text.find('\n'))));
    if (throw_instead) {
      throw std::runtime_error("no thread");
    }
    return false;
  });

  for (const bool throwing : {false, true}) {
    throw_instead = throwing;
    EXPECT_EQ(hub.start_child(test::child_path(), "pid;sleep:60000"), "failed to spawn thread");
    ASSERT_TRUE(victim.has_value());
    EXPECT_TRUE(victim->ended());
    EXPECT_FALSE(hub.has_child());
    EXPECT_EQ(lines_of(*log).back(), "failed to spawn thread");
  }
  EXPECT_EQ(lines_of(*log).size(), 2u);

  // The slot's lock was released: the next start and stop go through.
  fail = false;
  auto next = std::async(std::launch::async, [&] { return hub.start_child(test::child_path(), "err:fine\n"); });
  ASSERT_EQ(next.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(next.get(), "");
  EXPECT_TRUE(wait_for_line(*log, "fine"));
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_TRUE(readers.wait_all_finished());
}

// The process-wide operations, as the control API's handlers call them.
TEST(ProcessHub, OperationsWorkOnTheProcessWideLog) {
  EXPECT_EQ(&process_hub().log(), process_log().get());
  const std::string marker =
      "process-wide " + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  test::wire_process_hub();
  Hub& hub = process_hub();
  EXPECT_EQ(hub.start_child(test::child_path(), "err:" + marker + "\\n;sleep:60000"), "");
  EXPECT_TRUE(test::wait_until([&] { return test::read_log(hub.log())->find(marker + "\n") != std::string::npos; }));
  EXPECT_EQ(hub.stop_child(), "");
  EXPECT_FALSE(hub.has_child());
  EXPECT_EQ(hub.start_child("", ""), "program path has no file name");
  EXPECT_TRUE(test::read_log(hub.log())->ends_with("program path has no file name\n"));
  EXPECT_EQ(hub.stop_child(), "");
}

// A launch whose program is slow to open (a file on a stalled mount) holds the slot only once it
// makes room: meanwhile other starts and stops go through, and a start the policy refuses never
// waits for the slot at all.
TEST_F(HubTest, ALaunchSlowToOpenItsProgramHoldsUpNoOtherStartOrStop) {
  std::promise<void> opening;
  std::promise<void> opened;
  std::shared_future<void> release = opened.get_future().share();
  Hub slow_hub(log, readers.starter(), [&](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
    if (path == "slow") {
      opening.set_value();
      release.wait();  // the open that does not answer
    }
    return launch_child(path, arg, make_room);
  });
  auto slow = std::async(std::launch::async, [&] { return slow_hub.start_child("slow", "x"); });
  opening.get_future().wait();
  auto others = std::async(std::launch::async, [&] {
    std::vector<std::string> answers{slow_hub.stop_child(), slow_hub.start_child(test::child_path(), "pid"),
                                     slow_hub.stop_child()};
    return answers;
  });
  const bool through = others.wait_for(kPatience) == std::future_status::ready;
  opened.set_value();
  ASSERT_TRUE(through) << "a start or stop waited for the slow launch";
  EXPECT_EQ(others.get(), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(slow.get(), "program not found");
  EXPECT_FALSE(slow_hub.has_child());
}

}  // namespace
}  // namespace helper
