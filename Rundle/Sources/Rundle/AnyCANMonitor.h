#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "Rundle/CANDiscoveryHint.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace Rundle {

/// One monitor over the hot-plug monitors of every driver: their device events merged into one
/// stream that keeps the newest 128. The broker's default monitor.
///
/// `start` starts a forwarder per driver monitor, then that monitor (so the devices it reports
/// at once are forwarded too); call it once. `stop` stops the driver monitors in order, ends the
/// forwarders and finishes the merged stream (what is buffered is still delivered); it may be
/// called more than once and before `start`, which then ends the stream at once. A stopped
/// monitor is not started again. Events of one driver keep their order; between drivers the
/// order is not fixed. `start` and `stop` may be called from any thread. Destruction stops.
class AnyCANMonitor final : public CANCore::CANMonitor {
 public:
  static constexpr std::size_t eventBufferLimit = 128;

  /// The driver monitors of every supported adapter family, none started.
  AnyCANMonitor();
  /// Merges these monitors instead (hosts and tests).
  explicit AnyCANMonitor(std::vector<std::shared_ptr<CANCore::CANMonitor>> monitors);
  ~AnyCANMonitor() override;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override;
  void start() override;
  void stop() override;

  /// A new driver monitor of each supported adapter family, in the registry's order.
  static std::vector<std::shared_ptr<CANCore::CANMonitor>> driverMonitors();
  /// Every supported adapter attached now, family by family in the same order.
  static std::vector<CANCore::CANDeviceInfo> connectedDevices();

  /// The attached USB devices no driver can drive, explained (a fresh scan on every call).
  static std::vector<CANDiscoveryHint> undrivableDeviceHints();
  /// With no CAN devices: the first hint of a fresh scan; otherwise none, without scanning.
  static std::optional<CANDiscoveryHint> discoveryHint(const std::vector<CANCore::CANDeviceInfo>& devices);

 private:
  const std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events_;
  const std::vector<std::shared_ptr<CANCore::CANMonitor>> monitors_;
  // Serialises start and stop (held while they start or join threads, never across a callback).
  std::mutex lifecycle_;
  bool started_ = false;
  std::vector<std::jthread> forwarders_;
};

}  // namespace Rundle
