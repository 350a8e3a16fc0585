#include <gtest/gtest.h>

#include "service/hub/routes.h"

namespace helper {
namespace {

TEST(Routes, FirstSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/ping", "ping"},       {"/ping/", "ping"},   {"/ping/a/b?x=1", "ping"}, {"/ping?x", "ping"},
      {"/", ""},               {"//ping", ""},       {"/pings", "pings"},       {"/Ping", "Ping"},
      {"/%70ing", "%70ing"},   {"*", ""},            {"", ""},                  {"http://h:1/ping/x", "ping"},
      {"http://h:1", ""},      {"?/ping", ""},
  };
  for (const auto& [target, segment] : cases) {
    EXPECT_EQ(first_segment(target), segment) << target;
  }
}

TEST(Routes, LoopbackAuthority) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1:47890", true}, {"localhost:47890", true},     {"LocalHost:47890", true},
      {"127.0.0.1", false},      {"localhost", false},          {"127.0.0.1:80", false},
      {"evil.com:47890", false}, {"localhost.evil:47890", false}, {"[::1]:47890", false},
      {"", false},               {"127.0.0.1:47890 ", false},   {"127.0.0.1:047890", false},
  };
  for (const auto& [authority, allowed] : cases) {
    EXPECT_EQ(is_loopback_authority(authority), allowed) << authority;
  }
}

struct MatchCase {
  std::string_view method;
  std::string_view target;
  RouteMatch::Step step;
  unsigned status;  // of the refusal
  Route route;      // when it runs
};

TEST(Routes, MatchingTable) {
  using S = RouteMatch::Step;
  const MatchCase cases[] = {
      {"GET", "/ping", S::Run, 0, Route::Ping},
      {"GET", "/ping/anything?x=1", S::Run, 0, Route::Ping},
      {"POST", "/stop", S::Run, 0, Route::Stop},
      {"GET", "/logs", S::Run, 0, Route::Logs},
      {"POST", "/start", S::ReadBody, 0, Route::Start},
      {"GET", "/Ping", S::Refuse, 405, {}},
      {"GET", "/", S::Refuse, 405, {}},
      {"GET", "/other", S::Refuse, 405, {}},
      {"POST", "/ping", S::Refuse, 405, {}},
      {"PUT", "/logs", S::Refuse, 405, {}},
      {"GET", "/start", S::Refuse, 405, {}},
      {"GET", "/stop", S::Refuse, 405, {}},
      {"HEAD", "/ping", S::Refuse, 405, {}},
      {"get", "/ping", S::Refuse, 405, {}},
      {"DELETE", "/stop", S::Refuse, 405, {}},
  };
  for (const MatchCase& c : cases) {
    RequestHead head;
    head.method = c.method;
    head.target = c.target;
    RouteMatch match(head);
    ASSERT_EQ(match.step(), c.step) << c.method << " " << c.target;
    if (c.step == S::Refuse) {
      const Response r = match.refusal();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, "HTTP method not allowed");
    } else {
      EXPECT_EQ(match.route(), c.route);
    }
  }
}

RequestHead start_head() {
  RequestHead head;
  head.method = "POST";
  head.target = "/start";
  return head;
}

TEST(Routes, StartContentTypeIsCheckedBeforeTheBody) {
  RequestHead head = start_head();
  head.content_type = "text/plain";
  RouteMatch match(head);
  ASSERT_EQ(match.step(), RouteMatch::Step::Refuse);
  EXPECT_EQ(match.refusal().status, 415u);
  EXPECT_EQ(match.refusal().body, "The request's content-type is not supported");

  head.content_type = "application/json";
  EXPECT_EQ(RouteMatch(head).step(), RouteMatch::Step::ReadBody);
}

TEST(Routes, AnnouncedOversizedBodyIsRefusedBeforeReading) {
  RequestHead head = start_head();
  head.content_length = 1024 * 1024 + 1;
  RouteMatch match(head);
  ASSERT_EQ(match.step(), RouteMatch::Step::Refuse);
  EXPECT_EQ(match.refusal().status, 413u);
  EXPECT_EQ(match.refusal().body, "The request's body is too large");

  head.content_length = 1024 * 1024;
  EXPECT_EQ(RouteMatch(head).step(), RouteMatch::Step::ReadBody);
}

TEST(Routes, BodyOutcomesFoldIntoTheAnswer) {
  {
    RouteMatch match(start_head());
    match.body_received("{\"path\":\"a\",\"arg\":\"b\"}");
    ASSERT_EQ(match.step(), RouteMatch::Step::Run);
    EXPECT_EQ(match.route(), Route::Start);
    EXPECT_EQ(match.params().path, "a");
    EXPECT_EQ(match.params().arg, "b");
  }
  {
    RouteMatch match(start_head());
    match.body_received("");
    ASSERT_EQ(match.step(), RouteMatch::Step::Refuse);
    EXPECT_EQ(match.refusal().status, 400u);
    EXPECT_EQ(match.refusal().body, "Request body deserialize error: EOF while parsing a value at line 1 column 0");
  }
  {
    RouteMatch match(start_head());
    match.body_failed(BodyFailure{false, "cut short"});
    ASSERT_EQ(match.step(), RouteMatch::Step::Refuse);
    EXPECT_EQ(match.refusal().status, 400u);
    EXPECT_EQ(match.refusal().body, "Request body read error: cut short");
  }
  {
    RouteMatch match(start_head());
    match.body_failed(BodyFailure{true, {}});
    ASSERT_EQ(match.step(), RouteMatch::Step::Refuse);
    EXPECT_EQ(match.refusal().status, 413u);
  }
}

TEST(Routes, WebPageRequestsAreRefusedBeforeAnyRoute) {
  const char* const targets[] = {"/ping", "/start", "/stop", "/logs", "/other"};
  for (const char* target : targets) {
    for (int variant = 0; variant < 2; ++variant) {
      RequestHead head;
      head.method = "POST";
      head.target = target;
      (variant == 0 ? head.has_origin : head.has_foreign_host) = true;
      RouteMatch match(head);
      ASSERT_EQ(match.step(), RouteMatch::Step::Refuse) << target;
      const Response r = match.refusal();
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.body, "The request's origin is not allowed");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace helper
