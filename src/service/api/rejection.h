#pragma once
// Why a route refused a request, folded across all routes into the one answer the peer gets.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "service/api/response.h"

namespace helper {

enum class RejectionKind {
  WrongMethod,             // 405
  UnsupportedContentType,  // 415
  BodyRead,                // 400, "Request body read error: " + description
  BodyParse,               // 400, "Request body deserialize error: " + reader message
  BodyTooLarge,            // 413
};

struct RejectionDetail {
  RejectionKind kind;
  std::string text;  // the description or reader message for BodyRead / BodyParse

  unsigned status() const;
  std::string body() const;
};

// Not-found, one detailed kind, or an ordered pair (newer, older) of rejections.
class Rejection {
 public:
  static Rejection not_found() { return Rejection{}; }
  static Rejection detail(RejectionKind kind, std::string text = {});
  // The rejection of the route just tried (newer) folded into what was collected before (older).
  static Rejection combine(Rejection newer, Rejection older);

  bool is_not_found() const { return std::holds_alternative<std::monostate>(node_); }
  bool is_pair() const { return std::holds_alternative<std::unique_ptr<Pair>>(node_); }
  // The single detailed kind that stands for a rejection other than not-found.
  const RejectionDetail& preferred() const;
  // The response for a request that every route refused.
  Response answer() const;

 private:
  struct Pair;
  Rejection() = default;
  std::variant<std::monostate, RejectionDetail, std::unique_ptr<Pair>> node_;
};

struct Rejection::Pair {
  Rejection newer;
  Rejection older;
};

}  // namespace helper
