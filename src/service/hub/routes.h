#pragma once
// The route table of the control API: matching, the web-page refusal, the start body's place in
// the walk, and the handlers' reply forms. Protocol sessions feed it request heads and bodies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/rejection.h"
#include "service/hub/response.h"
#include "service/hub/start_params.h"

namespace helper {

enum class Route { Ping, Start, Stop, Logs };

// What the routes look at of a request, whatever protocol carried it.
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::optional<std::string_view> content_type;  // the first content-type value
  std::optional<std::uint64_t> content_length;   // the announced body length
  bool has_origin = false;                       // any Origin header, "null" included
  bool has_foreign_host = false;                 // a Host / :authority that is not ours
};

// Host and :authority values our own client sends: the loopback endpoint by address or name.
bool is_loopback_authority(std::string_view authority);

// The first path segment of a request target: query removed, one leading "/" removed, up to
// the next "/". No percent-decoding.
std::string_view first_segment(std::string_view target);

// How a body that the start route wanted could not be had.
struct BodyFailure {
  bool too_large = false;
  std::string description;  // for a read failure
};

// One request's walk through the table, in table order.
class RouteMatch {
 public:
  enum class Step { Run, ReadBody, Refuse };

  explicit RouteMatch(const RequestHead& head);
  RouteMatch(const RouteMatch&) = delete;
  RouteMatch& operator=(const RouteMatch&) = delete;

  Step step() const { return step_; }
  Route route() const { return route_; }                 // Step::Run
  const StartParams& params() const { return params_; }  // Step::Run with Route::Start
  Response refusal() const;                              // Step::Refuse

  // Step::ReadBody: the body arrived whole, or could not be read.
  void body_received(std::string_view body);
  void body_failed(const BodyFailure& failure);

 private:
  void walk(std::size_t from);
  void reject_and_continue(Rejection rejection, std::size_t next);

  RequestHead head_;
  // The head's method and target, kept while the body is read (the protocol layer may move the
  // storage its views point into).
  std::string saved_method_;
  std::string saved_target_;
  Step step_ = Step::Refuse;
  Route route_ = Route::Ping;
  StartParams params_;
  Rejection collected_ = Rejection::not_found();
  bool forbidden_ = false;
};

// The refusal of a request that a web page sent (see is_loopback_authority).
Response origin_refusal();

// Start and stop wait on the hub (process creation, a child's end); the others never block.
bool route_blocks(Route route);

// Runs the handler and builds its reply form.
Response run_route(Route route, const StartParams& params);

}  // namespace helper
