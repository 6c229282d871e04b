#pragma once
// A device monitor the test drives by hand.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "Concurrency/AsyncStream.h"

namespace BrokerFakes {

class FakeMonitor : public CANCore::CANMonitor {
 public:
  FakeMonitor();

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override;
  /// Reports the devices given to `attachedAtStart` as arrivals.
  void start() override;
  void stop() override;

  /// Devices reported as arrivals by `start()`.
  void attachedAtStart(std::vector<CANCore::CANDeviceInfo> devices);
  void arrive(const CANCore::CANDeviceInfo& info);
  void leave(const CANCore::CANDeviceInfo& info);

  int startCount() const;
  int stopCount() const;

  /// Later `start` calls block (after being counted) until `releaseStart`.
  void holdStart();
  void releaseStart();
  /// Waits until a `start` is blocked in the gate; false after `timeout`.
  bool waitUntilStartHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  const std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> stream_;
  mutable std::mutex mutex_;
  std::vector<CANCore::CANDeviceInfo> initial_;
  std::condition_variable changed_;
  int starts_ = 0;
  int stops_ = 0;
  bool holdingStart_ = false;
  int startsHeld_ = 0;
};

/// A physical adapter's description for tests.
CANCore::CANDeviceInfo adapterInfo(std::string name, std::uint64_t handle, bool bitrateConfigurable = true);

}  // namespace BrokerFakes
