#pragma once
// The kit's bus source over the client library: a device monitor for the device stream (which
// may start the tray application) and one administration connection for refreshes (which never
// starts it).

#include <memory>
#include <optional>
#include <string>

#include "PellixClient/AppLauncher.h"
#include "PellixUI/BusSource.h"

namespace PellixUI {

class LiveBusSource final : public BusSource {
 public:
  /// Nothing connects until deviceEvents() or refresh() is called.
  /// `environment` is where the application's desktop entry is looked for (tests); absent: the
  /// process's own environment.
  explicit LiveBusSource(std::string path, std::optional<PellixClient::LaunchEnvironment> environment = {});
  /// Stops the monitor, closes the administration connection and ends the refresh worker.
  ~LiveBusSource() override;
  LiveBusSource(const LiveBusSource&) = delete;
  LiveBusSource& operator=(const LiveBusSource&) = delete;

  const std::string& path() const { return path_; }

  /// Closes the earlier monitor and administration connection, starts a new monitor (allowed to
  /// launch the application) and returns its stream.
  std::shared_ptr<DeviceEventStream> deviceEvents() override;
  /// The current monitor's connection error, or none.
  std::optional<CANCore::CANError> discoveryFailure() const override;
  /// Whether the application's desktop entry is found.
  bool pellixIsInstalled() const override;
  /// Runs on the source's own worker thread, one refresh after another: connects the
  /// administration connection when it is not connected yet (never launching the application),
  /// then asks for the status rows, health entries, virtual and remote bus names.
  void refresh(std::function<void(BusEnrichment)> completion) override;
  /// Closes the monitor and the administration connection.
  void stop() override;

  /// Whether the current administration connection has connected (tests).
  bool controlIsConnected() const;

 private:
  class ConnectionBox;
  class Worker;

  std::string path_;
  std::optional<PellixClient::LaunchEnvironment> environment_;
  std::shared_ptr<ConnectionBox> connections_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace PellixUI
