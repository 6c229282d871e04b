/*
 * Stands in for a device monitor by yielding connected and disconnected events into one unbounded
 * stream whenever the test asks. Starting replays the preset devices through the same path as a
 * hand-driven arrival, and stopping finishes the stream. The counters, the preset list and the
 * start gate share one mutex, and a condition variable links a blocked start with the test that
 * holds it.
 */
#include "FakeMonitor.h"

namespace BrokerFakes {

FakeMonitor::FakeMonitor()
    : stream_(Concurrency::AsyncStream<CANCore::CANDeviceEvent>::make(Concurrency::Buffering::unbounded)) {}

std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> FakeMonitor::events() { return stream_; }

void FakeMonitor::start() {
  std::vector<CANCore::CANDeviceInfo> initial;
  {
    std::unique_lock lock(mutex_);
    ++starts_;
    if (holdingStart_) {
      ++startsHeld_;
      changed_.notify_all();
      // The wait gives up the mutex, so the test can still read counts or release the gate. The
      // preset list is copied after the gate, so devices set while the start is held are reported
      // too.
      changed_.wait(lock, [this] { return !holdingStart_; });
      --startsHeld_;
    }
    initial = initial_;
  }
  for (const auto& info : initial) arrive(info);
}

void FakeMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    ++stops_;
  }
  stream_->finish();
}

void FakeMonitor::attachedAtStart(std::vector<CANCore::CANDeviceInfo> devices) {
  std::lock_guard lock(mutex_);
  initial_ = std::move(devices);
}

void FakeMonitor::arrive(const CANCore::CANDeviceInfo& info) { stream_->yield(CANCore::CANDeviceEvent::connected(info)); }

void FakeMonitor::leave(const CANCore::CANDeviceInfo& info) { stream_->yield(CANCore::CANDeviceEvent::disconnected(info)); }

int FakeMonitor::startCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

int FakeMonitor::stopCount() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

void FakeMonitor::holdStart() {
  std::lock_guard lock(mutex_);
  holdingStart_ = true;
}

void FakeMonitor::releaseStart() {
  std::lock_guard lock(mutex_);
  holdingStart_ = false;
  changed_.notify_all();
}

// Tests a count, not a passing signal, so it returns at once if a start is already blocked.
bool FakeMonitor::waitUntilStartHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return startsHeld_ > 0; });
}

CANCore::CANDeviceInfo adapterInfo(std::string name, std::uint64_t handle, bool bitrateConfigurable) {
  CANCore::CANDeviceInfo info;
  info.name = std::move(name);
  info.model = "Test Adapter";
  info.vendorID = 0x1D50;
  info.productID = 0x606F;
  info.handle = handle;
  info.capabilities.bitrateIsConfigurable = bitrateConfigurable;
  info.capabilities.modes = {CANCore::CANMode::normal, CANCore::CANMode::listenOnly};
  return info;
}

}  // namespace BrokerFakes
