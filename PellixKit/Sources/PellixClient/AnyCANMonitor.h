#pragma once
// The broker's buses as a hot-plug monitor, over a connection of its own.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "PellixClient/PellixClientConnection.h"

namespace PellixClient {

/// Reports every bus the broker shows as `connected`, and each later arrival and removal, on an
/// unbounded stream. When the broker goes away it reports each bus it knew as `disconnected`
/// (in order of name) and ends the stream; stop() ends it without those reports. Started once;
/// the destructor stops it.
class AnyCANMonitor final : public CANCore::CANMonitor {
 public:
  AnyCANMonitor(std::string path, bool autoLaunch);
  ~AnyCANMonitor() override;

  std::shared_ptr<Concurrency::AsyncStream<CANCore::CANDeviceEvent>> events() override;
  /// Connects in the background and asks for the device list; returns at once. Only the first
  /// call does anything. A failed connection leaves the stream open and sets connectionError().
  void start() override;
  /// Closes the connection and finishes the stream; waits for the monitor's threads to end.
  void stop() override;
  /// Why connecting failed; absent while connecting, once connected, or before start().
  std::optional<CANCore::CANError> connectionError() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<PellixClientConnection> connection_;
  const std::string path_;
  const bool autoLaunch_;
  std::thread connectThread_;  // guarded by state_->lock
};

}  // namespace PellixClient
