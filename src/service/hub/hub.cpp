#include "service/hub/hub.h"

#include <utility>
#include <variant>

#include "service/base/no_destructor.h"
#include "service/process/launch_messages.h"

namespace helper {

namespace {

void stop_locked(std::optional<ChildProcess>& child) {
  if (child) {
    child->terminate_and_wait();
    child.reset();
  }
}

}  // namespace

Hub::Hub(std::shared_ptr<LogRing> log, ReaderStarter start_reader, Launcher launch)
    : log_(std::move(log)), start_reader_(std::move(start_reader)), launch_(std::move(launch)) {}

Hub::Hub(std::shared_ptr<LogRing> log, ReaderStarter start_reader, PlainLauncher launch)
    : Hub(std::move(log), std::move(start_reader),
          [launch = std::move(launch)](const std::string& path, const std::string& arg, const MakeRoom& make_room) {
            make_room();
            return launch(path, arg);
          }) {}

std::string Hub::start_child(const std::string& path, const std::string& arg) {
  // The slot is locked only once the launch makes room: before that it opens and checks the
  // caller's program, which may be slow to answer (a file on a stalled mount) and must hold up
  // nobody else's start or stop, and a start the policy refuses never touches the slot.
  ChildSlot::Lock lock;
  const auto slot_child = [this, &lock]() -> std::optional<ChildProcess>& {
    if (!lock.owns_lock()) lock = slot_.lock();
    return slot_.child(lock);
  };
  auto launched = launch_(path, arg, [&slot_child] { stop_locked(slot_child()); });
  if (auto* failure = std::get_if<std::string>(&launched)) {
    log_->append(*failure);  // under the slot's lock when it is held: the lock order allows it
    return std::move(*failure);
  }
  auto& child = slot_child();
  stop_locked(child);  // a launcher that started a child without making room first
  auto& started = std::get<LaunchedChild>(launched);
  child.emplace(std::move(started.process));

  bool reading = false;
  try {
    reading = start_reader_(std::move(started.error_output), log_);
  } catch (...) {
    reading = false;  // a starter that throws counts as one that failed
  }
  if (!reading) {
    // Nobody would read the child's standard error: do not keep a child whose output is lost.
    stop_locked(child);
    lock.unlock();
    std::string message(kThreadSpawnMessage);
    log_->append(message);
    return message;
  }
  return {};
}

std::string Hub::stop_child() {
  auto lock = slot_.lock();
  stop_locked(slot_.child(lock));
  return {};
}

void Hub::set_reader_starter(ReaderStarter start_reader) {
  auto lock = slot_.lock();
  start_reader_ = std::move(start_reader);
}

bool Hub::has_child() {
  auto lock = slot_.lock();
  return slot_.child(lock).has_value();
}

Hub& process_hub() {
  static NoDestructor<Hub> hub(process_log(), [](PipeReader&&, const std::shared_ptr<LogRing>&) { return false; });
  return hub.get();
}

}  // namespace helper
