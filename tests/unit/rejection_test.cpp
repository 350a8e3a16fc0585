/*
 * Checks how refusals are folded into one answer when several routes turn a request down. combine
 * takes the newer refusal first and the older second, drops a not-found, and otherwise keeps both
 * as a pair. preferred then picks one refusal out of what was kept, and answer turns the pick into
 * status, body and content type. The cases go from single combinations through a nested fold to
 * the reply for each kind.
 */
#include <gtest/gtest.h>

#include "service/api/rejection.h"

namespace helper {
namespace {

Rejection wrong_method() { return Rejection::detail(RejectionKind::WrongMethod); }
Rejection not_found() { return Rejection::not_found(); }

TEST(Rejection, CombineDropsNotFound) {
  EXPECT_TRUE(Rejection::combine(not_found(), not_found()).is_not_found());

  Rejection only_newer = Rejection::combine(Rejection::detail(RejectionKind::UnsupportedContentType), not_found());
  EXPECT_FALSE(only_newer.is_pair());
  EXPECT_EQ(only_newer.preferred().kind, RejectionKind::UnsupportedContentType);

  Rejection only_older = Rejection::combine(not_found(), Rejection::detail(RejectionKind::BodyRead, "x"));
  EXPECT_FALSE(only_older.is_pair());
  EXPECT_EQ(only_older.preferred().kind, RejectionKind::BodyRead);

  // Equal kinds are not merged: two wrong methods stay a pair, since just a not-found is dropped.
  EXPECT_TRUE(Rejection::combine(wrong_method(), wrong_method()).is_pair());
}

// Status alone would hand the first row to WrongMethod, 405 against 400, so its losing is a rule
// of its own. Among the other kinds the higher status wins from either side: 415 beats 413, and
// 413 beats 400.
TEST(Rejection, PreferredLetsWrongMethodLoseAndTheHigherStatusWin) {
  struct Case {
    RejectionKind newer, older, expected;
  };
  const Case cases[] = {
      {RejectionKind::WrongMethod, RejectionKind::BodyParse, RejectionKind::BodyParse},
      {RejectionKind::BodyParse, RejectionKind::WrongMethod, RejectionKind::BodyParse},
      {RejectionKind::WrongMethod, RejectionKind::WrongMethod, RejectionKind::WrongMethod},
      {RejectionKind::UnsupportedContentType, RejectionKind::BodyParse, RejectionKind::UnsupportedContentType},
      {RejectionKind::BodyRead, RejectionKind::UnsupportedContentType, RejectionKind::UnsupportedContentType},
      {RejectionKind::BodyTooLarge, RejectionKind::UnsupportedContentType, RejectionKind::UnsupportedContentType},
      {RejectionKind::BodyRead, RejectionKind::BodyTooLarge, RejectionKind::BodyTooLarge},
  };
  for (const Case& c : cases) {
    Rejection r = Rejection::combine(Rejection::detail(c.newer), Rejection::detail(c.older));
    EXPECT_EQ(r.preferred().kind, c.expected) << static_cast<int>(c.newer) << "," << static_cast<int>(c.older);
  }
}

// Both kinds answer 400, so the status cannot decide; the texts show which argument came back.
TEST(Rejection, TieGoesToTheNewer) {
  Rejection r = Rejection::combine(Rejection::detail(RejectionKind::BodyParse, "newer"),
                                   Rejection::detail(RejectionKind::BodyRead, "older"));
  EXPECT_EQ(r.preferred().text, "newer");
}

TEST(Rejection, NestedPairsFoldLikeTheRouteTable) {
  // ping, start, stop, logs for POST /start with a bad body.
  Rejection collected = wrong_method();
  // The route just tried goes in as the newer argument. Ping refuses the method, start fails on
  // the body, stop has another path and logs refuses the method, yet the 400 from start survives
  // two wrong methods around it.
  collected = Rejection::combine(Rejection::detail(RejectionKind::BodyParse, "m"), std::move(collected));
  collected = Rejection::combine(not_found(), std::move(collected));
  collected = Rejection::combine(wrong_method(), std::move(collected));
  const Response response = collected.answer();
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Request body deserialize error: m");
  EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
}

TEST(Rejection, AnswersByKind) {
  struct Case {
    Rejection rejection;
    unsigned status;
    std::string body;
  };
  Case cases[] = {
      {not_found(), 404, ""},
      {wrong_method(), 405, "HTTP method not allowed"},
      {Rejection::detail(RejectionKind::UnsupportedContentType), 415, "The request's content-type is not supported"},
      {Rejection::detail(RejectionKind::BodyRead, "broken"), 400, "Request body read error: broken"},
      {Rejection::detail(RejectionKind::BodyParse, "bad"), 400, "Request body deserialize error: bad"},
      {Rejection::detail(RejectionKind::BodyTooLarge), 413, "The request's body is too large"},
  };
  for (const Case& c : cases) {
    const Response response = c.rejection.answer();
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The 404 alone has no content type, in keeping with its empty body.
    EXPECT_EQ(response.content_type.empty(), c.status == 404);
  }
}

}  // namespace
}  // namespace helper
