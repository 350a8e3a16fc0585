#pragma once
// The route table of the control API: matching, the web-page refusal, the start body's place in
// the walk. Protocol sessions feed it request heads and bodies and get back either a refusal or a
// handler call to run; what a handler does is in handlers.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/api/rejection.h"
#include "service/api/response.h"
#include "service/api/start_params.h"
#include "service/base/byte_budget.h"
#include "service/hub/log_reader.h"

namespace helper {
class Hub;
}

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

// Whether a request target that is not a plain path (absolute form, or an HTTP/2 :path not
// starting with "/") names an authority other than ours; "*" and plain paths name none.
bool names_foreign_authority(std::string_view target);

// The first path segment of a request target: query removed, one leading "/" removed, up to
// the next "/". No percent-decoding.
std::string_view first_segment(std::string_view target);

// How a body that the start route wanted could not be had.
struct BodyFailure {
  bool too_large = false;
  std::string description;  // for a read failure
};

// A handler ready to run, with everything it needs: the transport only asks whether it may
// block (then it runs on the pool where blocking handlers wait) and runs it. It owns the start's
// parameters and their charge on the body budget, so that what a request's parameters hold
// stays counted until its handler has ended, however long it waits for the pool; it is moved
// along, never copied.
class HandlerCall {
 public:
  HandlerCall(Hub& hub, Route route, StartParams params = {}, BudgetShare charge = {})
      : hub_(&hub), route_(route), params_(std::move(params)), charge_(std::move(charge)) {}
  HandlerCall(HandlerCall&&) noexcept = default;
  HandlerCall& operator=(HandlerCall&&) noexcept = default;
  HandlerCall(const HandlerCall&) = delete;
  HandlerCall& operator=(const HandlerCall&) = delete;
  ~HandlerCall() = default;

  // Start and stop wait on the hub (process creation, a child's end); the others never block.
  bool may_block() const { return route_ == Route::Start || route_ == Route::Stop; }
  // Runs a route that does not wait for room (every route but the log's).
  Response operator()() const;

  // The log's route may have to wait for room for its text. The transport then gives it a reader
  // of its own (one that can close the answer's connection) and calls attempt() until it answers:
  // at once when it can, else after pauses of kLogRoomRetry, never waiting in the call itself.
  // The last attempt (kLogRoomWait after the first) answers the busy refusal when it still has to
  // wait. The text stays held (and the reader in the log's book) while the answer is.
  bool waits_for_room() const { return route_ == Route::Logs; }
  std::optional<Response> attempt(const std::shared_ptr<LogReader>& reader, std::chrono::steady_clock::time_point now,
                                  bool last) const;

 private:
  Hub* hub_;
  Route route_;
  StartParams params_;
  BudgetShare charge_;
};

// One request's walk through the table, in table order.
class RouteMatch {
 public:
  enum class Step { Run, ReadBody, Refuse };

  RouteMatch(const RequestHead& head, Hub& hub);
  RouteMatch(const RouteMatch&) = delete;
  RouteMatch& operator=(const RouteMatch&) = delete;

  Step step() const { return step_; }
  Route route() const { return route_; }                 // Step::Run
  const StartParams& params() const { return params_; }  // Step::Run with Route::Start, until taken
  Response refusal() const;                              // Step::Refuse
  // Step::Run: the call, which takes the start's parameters (and their charge) along: once only.
  HandlerCall take_call();

  // Step::ReadBody: the body arrived whole, or could not be read. `charge`: what the body holds of
  // a budget, when the transport charges it there; it passes to the parameters read from it.
  void body_received(std::string_view body, BudgetShare charge = {});
  void body_failed(const BodyFailure& failure);

 private:
  void walk(std::size_t from);
  void reject_and_continue(Rejection rejection, std::size_t next);

  RequestHead head_;
  Hub* hub_;
  // The head's method and target, kept while the body is read (the protocol layer may move the
  // storage its views point into).
  std::string saved_method_;
  std::string saved_target_;
  Step step_ = Step::Refuse;
  Route route_ = Route::Ping;
  StartParams params_;
  BudgetShare charge_;
  Rejection collected_ = Rejection::not_found();
  bool forbidden_ = false;
};

// The refusal of a request that a web page sent (see is_loopback_authority).
Response origin_refusal();

// The refusal of a request that would make the service hold more than its memory budgets allow
// (a log answer while too many others are being sent, a body while too many are being read):
// 503, to be tried again once others are done.
Response busy_refusal();

}  // namespace helper
