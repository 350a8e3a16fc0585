// The handlers: what each route does with the hub and the reply form it answers with. Every
// route answers 200 with plain text, a failed launch included (its message is the body); a log
// read that the budget of joined texts cannot afford (after its wait, when it has one) gets the
// busy refusal.
#include <utility>

#include "service/api/constants.h"
#include "service/api/routes.h"
#include "service/hub/hub.h"

namespace helper {

Response HandlerCall::operator()() const {
  switch (route_) {
    case Route::Ping:
      return Response{200, kTextPlainUtf8, std::string(kPingReply)};
    case Route::Start:
      return Response{200, kTextPlainUtf8, hub_->start_child(params_.path, params_.arg)};
    case Route::Stop:
      return Response{200, kTextPlainUtf8, hub_->stop_child()};
    case Route::Logs:
      break;  // answered by attempt(), with the reader the transport gives it
  }
  return Response{500, kTextPlainUtf8, {}};
}

std::optional<Response> HandlerCall::attempt(const std::shared_ptr<LogReader>& reader,
                                             std::chrono::steady_clock::time_point now, bool last) const {
  if (route_ != Route::Logs) return (*this)();
  auto text = hub_->read_logs_for(reader, now, last);
  if (text) return Response{200, kTextPlain, Body(std::move(text))};
  if (last) return busy_refusal();
  return std::nullopt;
}

}  // namespace helper
