#include "service/api/routes.h"

#include <algorithm>
#include <array>

#include "service/api/constants.h"
#include "service/api/media_type.h"
#include "service/base/ascii.h"

namespace helper {
namespace {

struct RouteEntry {
  std::string_view method;
  std::string_view segment;
  Route route;
};

// Tried in this order; the first route that accepts the request answers it.
constexpr std::array<RouteEntry, 4> kRouteTable{{
    {"GET", "ping", Route::Ping},
    {"POST", "start", Route::Start},
    {"POST", "stop", Route::Stop},
    {"GET", "logs", Route::Logs},
}};

// RouteMatch::walk's short cut for the common request relies on it.
constexpr bool segments_are_distinct() {
  for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
    for (std::size_t j = i + 1; j < kRouteTable.size(); ++j) {
      if (kRouteTable[i].segment == kRouteTable[j].segment) return false;
    }
  }
  return true;
}
static_assert(segments_are_distinct());

// Where the walk goes on after the start route has read its body: the route after it.
constexpr std::size_t after_start() {
  for (std::size_t i = 0; i < kRouteTable.size(); ++i) {
    if (kRouteTable[i].route == Route::Start) return i + 1;
  }
  return kRouteTable.size();
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.substr(colon + 1) != kListenPortText) return false;
  const std::string_view name = authority.substr(0, colon);
  return name == kListenAddress || iequals(name, "localhost");
}

std::string_view first_segment(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() != '/') {
    // Absolute form (http://host/path): the path starts after the authority.
    const std::size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return path.empty() ? path : std::string_view{};
    const std::size_t slash = path.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    path = path.substr(slash);
  }
  path.remove_prefix(1);
  return path.substr(0, path.find('/'));
}

bool names_foreign_authority(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return false;
  // Absolute form (scheme://authority/path): the authority counts like a Host header. A target
  // of any other form names no endpoint of ours either.
  const std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return true;
  std::string_view authority = target.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return !is_loopback_authority(authority);
}

RouteMatch::RouteMatch(const RequestHead& head, Hub& hub) : head_(head), hub_(&hub) {
  // A web page can reach a loopback port, but our own client never sends an Origin header and
  // always names the loopback endpoint; anything else is refused before any route runs.
  if (head_.has_origin || head_.has_foreign_host || names_foreign_authority(head_.target)) {
    forbidden_ = true;
    step_ = Step::Refuse;
    return;
  }
  walk(0);
}

void RouteMatch::reject_and_continue(Rejection rejection, std::size_t next) {
  collected_ = Rejection::combine(std::move(rejection), std::move(collected_));
  walk(next);
}

void RouteMatch::walk(std::size_t from) {
  const std::string_view segment = first_segment(head_.target);
  // Each segment belongs to one route. When that route has the method and reads no body, it runs
  // whatever the routes before it rejected, so the common request skips collecting rejections.
  for (std::size_t i = from; i < kRouteTable.size(); ++i) {
    const RouteEntry& entry = kRouteTable[i];
    if (segment != entry.segment) continue;
    if (head_.method == entry.method && entry.route != Route::Start) {
      route_ = entry.route;
      step_ = Step::Run;
      return;
    }
    break;
  }
  for (std::size_t i = from; i < kRouteTable.size(); ++i) {
    const RouteEntry& entry = kRouteTable[i];
    Rejection rejection = Rejection::not_found();
    if (head_.method != entry.method) {
      rejection = Rejection::detail(RejectionKind::WrongMethod);
    } else if (segment != entry.segment) {
      rejection = Rejection::not_found();
    } else if (entry.route != Route::Start) {
      route_ = entry.route;
      step_ = Step::Run;
      return;
    } else if (head_.content_type && !is_json_content_type(*head_.content_type)) {
      rejection = Rejection::detail(RejectionKind::UnsupportedContentType);
    } else if (head_.content_length && *head_.content_length > kMaxStartBodyBytes) {
      rejection = Rejection::detail(RejectionKind::BodyTooLarge);
    } else {
      route_ = Route::Start;
      step_ = Step::ReadBody;
      saved_method_ = head_.method;
      saved_target_ = head_.target;
      head_.method = saved_method_;
      head_.target = saved_target_;
      head_.content_type.reset();
      return;
    }
    collected_ = Rejection::combine(std::move(rejection), std::move(collected_));
  }
  step_ = Step::Refuse;
}

void RouteMatch::body_received(std::string_view body, BudgetShare charge) {
  if (body.size() > kMaxStartBodyBytes) {
    body_failed(BodyFailure{true, {}});
    return;
  }
  auto parsed = read_start_params(body);
  if (auto* params = std::get_if<StartParams>(&parsed)) {
    params_ = std::move(*params);
    // The parameters are never larger than the body they were read from: the share only shrinks.
    charge_ = std::move(charge);
    charge_.resize(std::min(charge_.held(), params_.path.capacity() + params_.arg.capacity()));
    route_ = Route::Start;
    step_ = Step::Run;
    return;
  }
  reject_and_continue(Rejection::detail(RejectionKind::BodyParse, std::move(std::get<std::string>(parsed))),
                      after_start());
}

void RouteMatch::body_failed(const BodyFailure& failure) {
  reject_and_continue(failure.too_large ? Rejection::detail(RejectionKind::BodyTooLarge)
                                        : Rejection::detail(RejectionKind::BodyRead, failure.description),
                      after_start());
}

HandlerCall RouteMatch::take_call() { return HandlerCall(*hub_, route_, std::move(params_), std::move(charge_)); }

Response RouteMatch::refusal() const {
  if (forbidden_) return origin_refusal();
  return collected_.answer();
}

Response origin_refusal() { return Response{403, kTextPlainUtf8, "The request's origin is not allowed"}; }

Response busy_refusal() { return Response{503, kTextPlainUtf8, "The service is busy; try again"}; }

}  // namespace helper
