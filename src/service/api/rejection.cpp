/*
 * Folds the refusals of several routes into one response. combine builds a binary tree whose
 * leaves are detailed rejections, preferred walks it to choose one leaf, and answer turns that
 * leaf's status and body into the response. Not-found is the empty state and yields a 404.
 */
#include "service/api/rejection.h"

#include "service/api/constants.h"

namespace helper {

unsigned RejectionDetail::status() const {
  switch (kind) {
    case RejectionKind::WrongMethod:
      return 405;
    case RejectionKind::UnsupportedContentType:
      return 415;
    case RejectionKind::BodyTooLarge:
      return 413;
    case RejectionKind::BodyRead:
    case RejectionKind::BodyParse:
      return 400;
  }
  return 400;
}

std::string RejectionDetail::body() const {
  switch (kind) {
    case RejectionKind::WrongMethod:
      return "HTTP method not allowed";
    case RejectionKind::UnsupportedContentType:
      return "The request's content-type is not supported";
    case RejectionKind::BodyTooLarge:
      return "The request's body is too large";
    case RejectionKind::BodyRead:
      return "Request body read error: " + text;
    case RejectionKind::BodyParse:
      return "Request body deserialize error: " + text;
  }
  return {};
}

Rejection Rejection::detail(RejectionKind kind, std::string text) {
  Rejection r;
  r.node_ = RejectionDetail{kind, std::move(text)};
  return r;
}

// Not-found is dropped whenever the other side carries a detail, so a pair never holds one;
// preferred relies on that when it descends.
Rejection Rejection::combine(Rejection newer, Rejection older) {
  if (newer.is_not_found()) {
    return older;  // both not-found gives not-found too
  }
  if (older.is_not_found()) {
    return newer;
  }
  Rejection r;
  r.node_ = std::make_unique<Pair>(Pair{std::move(newer), std::move(older)});
  return r;
}

// Must not be called on not-found: std::get would throw. The returned reference points into this
// object's own tree.
const RejectionDetail& Rejection::preferred() const {
  // The depth of a collected rejection is bounded by the number of routes.
  if (const auto* leaf = std::get_if<RejectionDetail>(&node_)) {
    return *leaf;
  }
  const Pair& pair = *std::get<std::unique_ptr<Pair>>(node_);
  const RejectionDetail& a = pair.newer.preferred();
  const RejectionDetail& b = pair.older.preferred();
  // The older side is tested for 405 first, so two wrong methods keep the newer. With 413 newer
  // and 415 older, 415 is chosen.
  const unsigned sa = a.status();
  const unsigned sb = b.status();
  // A wrong method loses to every other kind; otherwise the higher status wins, the newer on a tie.
  if (sb == 405) return a;
  if (sa == 405) return b;
  if (sa < sb) return b;
  return a;
}

Response Rejection::answer() const {
  if (is_not_found()) {
    return Response{404, {}, {}};
  }
  const RejectionDetail& k = preferred();
  return Response{k.status(), kTextPlainUtf8, k.body()};
}

}  // namespace helper
