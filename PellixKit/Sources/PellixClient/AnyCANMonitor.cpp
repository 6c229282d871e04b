/*
 * Feeds a broker connection's device events into one stream and keeps a table of the buses
 * present, so that a lost connection can be reported as one removal per bus. Connecting may wait,
 * so it runs on a thread of its own. The callbacks and that thread hold the shared state rather
 * than the monitor, and one lock guards the table, the flags, the error and the thread handle.
 */
#include "PellixClient/AnyCANMonitor.h"

#include <algorithm>
#include <vector>

#include "Concurrency/Thread.h"

namespace PellixClient {

using CANCore::CANDeviceEvent;

struct AnyCANMonitor::State {
  std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> stream =
      Concurrency::AsyncStream<CANDeviceEvent>::make(Concurrency::Buffering::unbounded);
  std::mutex lock;
  bool started = false;
  bool stopping = false;
  std::map<std::uint64_t, CANCore::CANDeviceInfo> present;
  std::optional<CANCore::CANError> connectionError;

  void track(const CANDeviceEvent& event) {
    std::lock_guard guard(lock);
    if (event.kind == CANDeviceEvent::Kind::connected)
      present[event.device.handle] = event.device;
    else
      present.erase(event.device.handle);
  }

  void reportBrokerLoss() {
    std::vector<CANCore::CANDeviceInfo> lost;
    {
      std::lock_guard guard(lock);
      // A deliberate stop closes the connection too, and must not be reported as lost buses.
      if (stopping) return;
      for (auto& [handle, info] : present) lost.push_back(std::move(info));
      present.clear();
    }
    // The map gives ascending handles and the sort is stable, so equal names stay in handle order:
    // 3 "b", 5 "a", 7 "b" come out as 5, 3, 7.
    std::stable_sort(lost.begin(), lost.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (auto& info : lost) stream->yield(CANDeviceEvent::disconnected(std::move(info)));
    stream->finish();
  }
};

AnyCANMonitor::AnyCANMonitor(std::string path, bool autoLaunch)
    : state_(std::make_shared<State>()),
      connection_(PellixClientConnection::make()),
      path_(std::move(path)),
      autoLaunch_(autoLaunch) {}

AnyCANMonitor::~AnyCANMonitor() {
  stop();
  std::thread thread;
  {
    std::lock_guard guard(state_->lock);
    thread = std::move(connectThread_);
  }
  if (thread.joinable()) {
    // On the connect thread itself stop() leaves the handle in place, as a thread cannot join
    // itself; destroying it still joinable would terminate the process.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
}

std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> AnyCANMonitor::events() { return state_->stream; }

std::optional<CANCore::CANError> AnyCANMonitor::connectionError() const {
  std::lock_guard guard(state_->lock);
  return state_->connectionError;
}

void AnyCANMonitor::start() {
  std::lock_guard guard(state_->lock);
  if (state_->started || state_->stopping) return;
  state_->started = true;

  auto state = state_;
  // Both callbacks are set before the thread connects, so the first events find them in place.
  connection_->setOnDeviceEvent([state](const CANDeviceEvent& event) {
    state->track(event);
    state->stream->yield(event);
  });
  connection_->setOnClose([state] { state->reportBrokerLoss(); });

  auto connection = connection_;
  connectThread_ = std::thread([state, connection, path = path_, autoLaunch = autoLaunch_] {
    Concurrency::setThreadName("pellix.connect");
    try {
      connection->connect(path, autoLaunch);
      connection->send(PellixProtocol::PellixMessage::WatchDevices{});
    } catch (const CANCore::CANException& error) {
      std::lock_guard guard(state->lock);
      // A connect cut short by stop() does not count as a failure, so its error is dropped.
      if (!state->stopping) state->connectionError = error.error();
    } catch (...) {
      std::lock_guard guard(state->lock);
      if (!state->stopping) state->connectionError = CANCore::CANError::deviceNotFound();
    }
  });
}

void AnyCANMonitor::stop() {
  std::thread thread;
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    if (connectThread_.joinable() && connectThread_.get_id() != std::this_thread::get_id())
      thread = std::move(connectThread_);
  }
  connection_->closeAndWait();  // wakes a connect that waits for a launch or a hello
  state_->stream->finish();
  // Joined without the lock, which the connect thread takes to record an error; holding it here
  // could deadlock.
  if (thread.joinable()) thread.join();
  // A connect that was still running when the connection closed has ended by now; make sure its
  // read thread (if it got that far) is gone too.
  connection_->closeAndWait();
}

}  // namespace PellixClient
