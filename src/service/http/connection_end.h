#pragma once
// How the transport tells the host that a connection has ended, and nothing more: a process-wide
// policy that follows the load (the Linux host gives the heap back once connections stop ending)
// is the host's, and the transport knows nothing of what it does.
#include <utility>

namespace helper {

// The host's listener. connection_ended runs once per connection, as the connection ends, on the
// thread of the worker that served it: it must be quick and must not throw.
class ConnectionEndListener {
 public:
  virtual void connection_ended() noexcept = 0;

 protected:
  ConnectionEndListener() = default;
  ~ConnectionEndListener() = default;
  ConnectionEndListener(const ConnectionEndListener&) = default;
  ConnectionEndListener& operator=(const ConnectionEndListener&) = default;
};

// Installs the process's listener (null: none). Called by the host before it serves; the
// listener must live as long as connections can end.
void listen_to_connection_ends(ConnectionEndListener* listener) noexcept;

// Tells the listener installed when it was made that its connection has ended, at the end of its
// life. Moved, the notice goes with it: whoever holds it last tells, once.
class ConnectionEndNotice {
 public:
  ConnectionEndNotice() noexcept;
  ~ConnectionEndNotice();
  ConnectionEndNotice(ConnectionEndNotice&& other) noexcept : listener_(std::exchange(other.listener_, nullptr)) {}
  ConnectionEndNotice& operator=(ConnectionEndNotice&& other) noexcept;
  ConnectionEndNotice(const ConnectionEndNotice&) = delete;
  ConnectionEndNotice& operator=(const ConnectionEndNotice&) = delete;

 private:
  ConnectionEndListener* listener_;
};

}  // namespace helper
