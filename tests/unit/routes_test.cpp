/*
 * Checks the way from a request head to a reply without a network or a real child process. A
 * RouteMatch is built from a head and a hub, and its step says whether to run, refuse or first
 * read a body; for a body, the outcome is reported back and the step asked again. Once the step is
 * Run, take_call yields the handler, which answers from the hub. The fixture's hub has a fake
 * launcher, so a test can see both what was asked of it and how its failure reaches the reply and
 * the log.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/api/routes.h"
#include "service/base/byte_budget.h"
#include "service/hub/hub.h"
#include "test_support.h"

namespace helper {
namespace {

TEST(Routes, FirstSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ping", "ping"},   {"/ping/", "ping"}, {"/ping/a/b?x=1", "ping"},
      {"/ping?x", "ping"}, {"/", ""},          {"//ping", ""},
      {"/pings", "pings"}, {"/Ping", "Ping"},  {"/%70ing", "%70ing"},
      {"*", ""},           {"", ""},           {"http://h:1/ping/x", "ping"},
      {"http://h:1", ""},  {"?/ping", ""},
  };
  for (const auto& [target, segment] : cases) {
    EXPECT_EQ(first_segment(target), segment) << target;
  }
}

// The host may be in any letter case, but the port must be present and spelled exactly: "047890"
// is the same number and is still refused, as is a trailing space. The IPv6 loopback address is
// not accepted either.
TEST(Routes, LoopbackAuthority) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:47890", true},   {"localhost:47890", true},
      {"LocalHost:47890", true},   {"127.0.0.1", false},
      {"localhost", false},        {"127.0.0.1:80", false},
      {"evil.com:47890", false},   {"localhost.evil:47890", false},
      {"[::1]:47890", false},      {"", false},
      {"127.0.0.1:47890 ", false}, {"127.0.0.1:047890", false},
  };
  for (const auto& [authority, allowed] : cases) {
    EXPECT_EQ(is_loopback_authority(authority), allowed) << authority;
  }
}

// A table over a hub of its own, whose launcher records what it was asked and starts nothing.
class RoutesTest : public ::testing::Test {
 protected:
  RouteMatch match(const RequestHead& head) { return RouteMatch(head, hub_); }

  // Declared before hub_, so it is destroyed after the hub whose launcher writes to it.
  std::vector<std::pair<std::string, std::string>> launched_;
  Hub hub_{std::make_shared<LogRing>(), [](PipeReader&&, std::shared_ptr<LogRing>) { return false; },
           [this](const std::string& path, const std::string& arg) -> std::variant<LaunchedChild, std::string> {
             launched_.emplace_back(path, arg);
             // The string alternative of the variant means the launch failed, and its text is what
             // the start route replies and what the hub logs.
             return std::string("program not found");
           }};
};

// The other fields keep their defaults, which stand for a request with no content type, no
// declared length and no sign of a web page. Tests set those they need afterwards.
RequestHead make_head(std::string_view method, std::string_view target) {
  RequestHead head;
  head.method = method;
  head.target = target;
  return head;
}

struct MatchCase {
  std::string_view method;
  std::string_view target;
  RouteMatch::Step step;
  Route route;  // when it runs; a refusal is always 405 here
};

// The path is matched by its first segment, with case and method exact, so HEAD is not taken for
// GET. An unknown path gets 405 rather than 404: for GET /other, start and stop object to the
// method, and a wrong method outlasts a not-found when refusals are combined.
TEST_F(RoutesTest, MatchingTable) {
  using S = RouteMatch::Step;
  const MatchCase cases[] = {
      {"GET", "/ping", S::Run, Route::Ping},
      {"GET", "/ping/anything?x=1", S::Run, Route::Ping},
      {"POST", "/stop", S::Run, Route::Stop},
      {"GET", "/logs", S::Run, Route::Logs},
      {"POST", "/start", S::ReadBody, Route::Start},
      {"GET", "/Ping", S::Refuse, {}},
      {"GET", "/", S::Refuse, {}},
      {"GET", "/other", S::Refuse, {}},
      {"POST", "/ping", S::Refuse, {}},
      {"PUT", "/logs", S::Refuse, {}},
      {"GET", "/start", S::Refuse, {}},
      {"GET", "/stop", S::Refuse, {}},
      {"HEAD", "/ping", S::Refuse, {}},
      {"get", "/ping", S::Refuse, {}},
      {"DELETE", "/stop", S::Refuse, {}},
  };
  for (const MatchCase& c : cases) {
    RouteMatch m = match(make_head(c.method, c.target));
    ASSERT_EQ(m.step(), c.step) << c.method << " " << c.target;
    if (c.step == S::Refuse) {
      const Response r = m.refusal();
      EXPECT_EQ(r.status, 405u);
      EXPECT_EQ(r.body, "HTTP method not allowed");
    } else {
      // This covers ReadBody too: the route is already known while the body is still to come.
      EXPECT_EQ(m.route(), c.route);
    }
  }
}

// What the start route decides from the head alone, before any body byte is read.
struct StartHeadCase {
  std::optional<std::string_view> content_type;
  std::optional<std::uint64_t> content_length;
  unsigned status;  // 0: the body is read
  std::string_view body;
};

TEST_F(RoutesTest, StartHeadIsJudgedBeforeTheBody) {
  // A missing content type is accepted like JSON. The length limit is inclusive: 1048576 bytes go
  // on to the body, 1048577 are refused.
  const StartHeadCase cases[] = {
      {"text/plain", {}, 415, "The request's content-type is not supported"},
      {"application/json", {}, 0, {}},
      {{}, {}, 0, {}},
      {{}, 1024 * 1024 + 1, 413, "The request's body is too large"},
      {{}, 1024 * 1024, 0, {}},
      // The content type is judged first.
      {"text/plain", 1024 * 1024 + 1, 415, "The request's content-type is not supported"},
  };
  for (const StartHeadCase& c : cases) {
    RequestHead head = make_head("POST", "/start");
    head.content_type = c.content_type;
    head.content_length = c.content_length;
    RouteMatch m = match(head);
    if (c.status == 0) {
      EXPECT_EQ(m.step(), RouteMatch::Step::ReadBody) << c.content_type.value_or("-");
    } else {
      ASSERT_EQ(m.step(), RouteMatch::Step::Refuse) << c.content_type.value_or("-");
      EXPECT_EQ(m.refusal().status, c.status);
      EXPECT_EQ(m.refusal().body, c.body);
    }
  }
}

TEST_F(RoutesTest, GoodBodyRunsTheStartHandlerWithItsParams) {
  RouteMatch m = match(make_head("POST", "/start"));
  // Without a content length in the head the step was ReadBody; handing over the body moves it to
  // Run and fills the params.
  m.body_received("{\"path\":\"a\",\"arg\":\"b\"}");
  ASSERT_EQ(m.step(), RouteMatch::Step::Run);
  EXPECT_EQ(m.route(), Route::Start);
  EXPECT_EQ(m.params(), (StartParams{"a", "b"}));
}

// A body that could not be had, or not read as StartParams, folds into the refusal.
TEST_F(RoutesTest, BodyFailuresFoldIntoTheAnswer) {
  struct Case {
    std::function<void(RouteMatch&)> outcome;
    unsigned status;
    std::string_view body;
  };
  // The flag in BodyFailure selects the answer: true means too large, 413 with a fixed text, and
  // false a read error, 400 with the given text appended. The last row declares no length, so the
  // received size itself must be checked, and before parsing, as blanks alone would otherwise give
  // a 400.
  const Case cases[] = {
      {[](RouteMatch& m) { m.body_received(""); }, 400,
       "Request body deserialize error: EOF while parsing a value at line 1 column 0"},
      {[](RouteMatch& m) {
         m.body_failed(BodyFailure{false, "cut short"});
       },
       400, "Request body read error: cut short"},
      {[](RouteMatch& m) {
         m.body_failed(BodyFailure{true, {}});
       },
       413, "The request's body is too large"},
      {[](RouteMatch& m) { m.body_received(std::string(1024 * 1024 + 1, ' ')); }, 413,
       "The request's body is too large"},
  };
  for (const Case& c : cases) {
    RouteMatch m = match(make_head("POST", "/start"));
    c.outcome(m);
    ASSERT_EQ(m.step(), RouteMatch::Step::Refuse) << c.body;
    EXPECT_EQ(m.refusal().status, c.status);
    EXPECT_EQ(m.refusal().body, c.body);
  }
}

TEST_F(RoutesTest, WebPageRequestsAreRefusedBeforeAnyRoute) {
  for (const char* target : {"/ping", "/start", "/stop", "/logs", "/other"}) {
    for (const bool origin : {true, false}) {
      // POST to /start would otherwise ask for a body and /other would get 405; either mark alone
      // turns all of them into the same 403.
      RequestHead head = make_head("POST", target);
      (origin ? head.has_origin : head.has_foreign_host) = true;
      RouteMatch m = match(head);
      ASSERT_EQ(m.step(), RouteMatch::Step::Refuse) << target;
      const Response r = m.refusal();
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, "The request's origin is not allowed");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  // No call is taken in this test, so this shows that matching by itself launches nothing.
  EXPECT_TRUE(launched_.empty());
}

// A target in absolute form (or an HTTP/2 :path that is not a plain path) names an authority: a
// foreign one is refused like a foreign Host, ours is routed by the path.
TEST_F(RoutesTest, TargetsNamingAForeignAuthorityAreRefused) {
  // The scheme does not matter, but the authority must be ours to the letter of its port, with no
  // user part before it. A bare "ping" is no plain path and counts as foreign, while our authority
  // without a path is routed like "/" and gets 405.
  const std::pair<std::string_view, unsigned> cases[] = {
      {"http://evil.example/ping", 403},
      {"x://evil.example/ping", 403},
      {"http://evil.example:47890/ping", 403},
      {"http://user@127.0.0.1:47890/ping", 403},
      {"http://127.0.0.1:47891/ping", 403},
      {"ping", 403},
      {"http://127.0.0.1:47890/ping", 200},
      {"HTTP://localhost:47890/ping?x=1", 200},
      {"x://LOCALHOST:47890/ping/a", 200},
      {"http://127.0.0.1:47890", 405},
      {"/ping", 200},
      {"*", 405},
  };
  for (const auto& [target, status] : cases) {
    RouteMatch m = match(make_head("GET", target));
    // 200 stands for a match that would run; no handler is called. With GET the step is never
    // ReadBody, since start wants POST.
    const unsigned got = m.step() == RouteMatch::Step::Run ? 200u : m.refusal().status;
    EXPECT_EQ(got, status) << target;
  }
}

// The handlers over the injected hub: each route's reply form, and which of them may block.
TEST_F(RoutesTest, HandlersAnswerFromTheirHub) {
  RouteMatch start = match(make_head("POST", "/start"));
  // The params may also come as an array, read by position: path, then arg.
  start.body_received(R"(["prog", "an arg"])");
  ASSERT_EQ(start.step(), RouteMatch::Step::Run);
  const HandlerCall start_call = start.take_call();
  EXPECT_TRUE(start_call.may_block());
  // A failed launch is still a 200; the failure text is the body. This call has to come before the
  // table below, whose /logs row expects the line it leaves in the log.
  const Response started = start_call();
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(started.body, "program not found");
  EXPECT_EQ(launched_, (std::vector<std::pair<std::string, std::string>>{{"prog", "an arg"}}));

  struct Case {
    std::string_view method;
    std::string_view target;
    bool may_block;
    std::string_view content_type;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/ping", false, "text/plain; charset=utf-8", "2024125"},
      {"POST", "/stop", true, "text/plain; charset=utf-8", ""},
      // The failed launch above was logged, and "logs" answers from this hub's log.
      {"GET", "/logs", false, "text/plain", "program not found\n"},
  };
  for (const Case& c : cases) {
    RouteMatch m = match(make_head(c.method, c.target));
    ASSERT_EQ(m.step(), RouteMatch::Step::Run) << c.target;
    const HandlerCall call = m.take_call();
    EXPECT_EQ(call.may_block(), c.may_block) << c.target;
    // Such a call is answered through attempt, whose result may be empty, hence the dereference;
    // the final true marks the last attempt, which must give an answer.
    EXPECT_EQ(call.waits_for_room(), c.target == "/logs") << c.target;
    // The log's route is answered through attempts with a reader of its own.
    const Response r = call.waits_for_room() ? *call.attempt(std::make_shared<test::CountingReader>(),
                                                             std::chrono::steady_clock::now(), true)
                                             : call();
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.content_type, c.content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(Handlers, ALogReadPastTheBudgetOfJoinedTextsGetsTheBusyRefusal) {
  // Declared first, so it outlives the log that draws on it and the text held from that log.
  ByteBudget budget(64);  // room for one text of this log, not for two
  auto log = std::make_shared<LogRing>(budget);
  Hub hub(log, [](PipeReader&&, std::shared_ptr<LogRing>) { return false; });
  const auto read = [&] {
    RouteMatch m(make_head("GET", "/logs"), hub);
    // Its last attempt: it has waited its time.
    return *m.take_call().attempt(std::make_shared<test::CountingReader>(), std::chrono::steady_clock::now(), true);
  };
  log->append(std::string(30, 'a'));
  // Keeping this text alive is what uses up the room. The append that follows changes the log, so
  // the next read needs a new text and cannot share this one.
  const auto held = test::read_log(*log);  // an answer still being sent
  log->append("b");
  const Response refused = read();
  // Compared with busy_refusal itself, so its wording can change without touching this test; the
  // 503 is fixed here.
  const Response busy = busy_refusal();
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(refused.content_type, busy.content_type);
  EXPECT_EQ(refused.body, busy.body);
}

}  // namespace
}  // namespace helper
