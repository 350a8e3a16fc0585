#include "service/http/read_hint.h"

#include <boost/version.hpp>

#if BOOST_VERSION == 107400 && defined(__linux__)
#include <sys/epoll.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/io_object_impl.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/scheduler_operation.hpp>
#define HELPER_READ_HINT 1
#endif

namespace helper {

#ifdef HELPER_READ_HINT
namespace {

namespace detail = boost::asio::detail;
using tcp = boost::asio::ip::tcp;
using BasicSocket = boost::asio::basic_socket<tcp, boost::asio::any_io_executor>;
using SocketImpl = detail::io_object_impl<detail::reactive_socket_service<tcp>, boost::asio::any_io_executor>;
using Reactor = detail::epoll_reactor;
using DescriptorState = Reactor::descriptor_state;

// The members reached here are Asio's own and not public: the socket's implementation (protected
// in basic_socket), and the reactor's per-descriptor state and its epoll descriptor (private). An
// explicit instantiation may name any member, and the friend function it defines hands out the
// member pointer. The types are those of Boost 1.74, the only version this is compiled for; with
// any other, sessions keep Asio's own reads.
template <typename Tag, typename Tag::Type Member>
struct Expose {
  friend typename Tag::Type member(Tag /*tag*/) { return Member; }
};

#define HELPER_EXPOSE(TAG, TYPE, MEMBER) \
  struct TAG {                           \
    using Type = TYPE;                   \
    friend Type member(TAG tag);         \
  };                                     \
  template struct Expose<TAG, MEMBER>

HELPER_EXPOSE(SocketImplTag, SocketImpl BasicSocket::*, &BasicSocket::impl_);
HELPER_EXPOSE(SpeculativeTag, bool (DescriptorState::*)[Reactor::max_ops], &DescriptorState::try_speculative_);
HELPER_EXPOSE(RegisteredTag, uint32_t DescriptorState::*, &DescriptorState::registered_events_);
HELPER_EXPOSE(ReactorTag, Reactor* DescriptorState::*, &DescriptorState::reactor_);
HELPER_EXPOSE(EpollTag, int Reactor::*, &Reactor::epoll_fd_);
HELPER_EXPOSE(TaskResultTag, unsigned int detail::scheduler_operation::*, &detail::scheduler_operation::task_result_);
#undef HELPER_EXPOSE

DescriptorState* state_of(tcp::socket& socket) {
  BasicSocket& base = socket;
  return (base.*member(SocketImplTag{})).get_implementation().reactor_data_;
}

}  // namespace

bool* reactor_read_hint(tcp::socket& socket) noexcept {
  DescriptorState* state = state_of(socket);
  if (state == nullptr) return nullptr;
  return &(state->*member(SpeculativeTag{}))[Reactor::read_op];
}

bool report_peer_shutdown(tcp::socket& socket) noexcept {
  DescriptorState* state = state_of(socket);
  if (state == nullptr) return false;
  uint32_t& registered = state->*member(RegisteredTag{});
  if ((registered & EPOLLRDHUP) != 0) return true;
  if (registered == 0) return false;  // not in the reactor's epoll set at all
  epoll_event event{};
  event.events = registered | EPOLLRDHUP;
  event.data.ptr = state;
  Reactor* reactor = state->*member(ReactorTag{});
  if (::epoll_ctl(reactor->*member(EpollTag{}), EPOLL_CTL_MOD, socket.native_handle(), &event) != 0) return false;
  registered = event.events;  // Asio's later changes (adding EPOLLOUT) start from these
  return true;
}

bool last_report_ends_input(tcp::socket& socket) noexcept {
  DescriptorState* state = state_of(socket);
  if (state == nullptr) return true;
  // The state derives privately from the operation that carries the events; a C-style cast is
  // the one that may name such a base.
  auto* operation =
      (detail::scheduler_operation*)state;  // NOLINT(cppcoreguidelines-pro-type-cstyle-cast,google-readability-casting)
  return (operation->*member(TaskResultTag{}) & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

#else

bool* reactor_read_hint(boost::asio::ip::tcp::socket& /*socket*/) noexcept { return nullptr; }
bool report_peer_shutdown(boost::asio::ip::tcp::socket& /*socket*/) noexcept { return false; }
bool last_report_ends_input(boost::asio::ip::tcp::socket& /*socket*/) noexcept { return true; }

#endif

}  // namespace helper
