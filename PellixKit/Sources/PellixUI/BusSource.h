#pragma once
// What a bus catalog needs of whatever supplies the broker's buses.

#include <functional>
#include <memory>
#include <optional>

#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "Concurrency/AsyncStream.h"
#include "PellixUI/BusListItem.h"

namespace PellixUI {

using DeviceEventStream = Concurrency::AsyncStream<CANCore::CANDeviceEvent>;

/// The catalog calls every operation on the main thread.
class BusSource {
 public:
  virtual ~BusSource() = default;

  /// A new stream of the broker's buses appearing and disappearing; ends what an earlier call
  /// set up.
  virtual std::shared_ptr<DeviceEventStream> deviceEvents() = 0;
  /// Why the device stream could not be set up, or none.
  virtual std::optional<CANCore::CANError> discoveryFailure() const = 0;
  /// Whether the broker's application is installed on this machine.
  virtual bool pellixIsInstalled() const = 0;
  /// Starts one refresh of the broker's status, health and bus names without blocking the
  /// caller. `completion` runs exactly once, on any thread, with the result (the empty
  /// enrichment when the broker cannot answer).
  virtual void refresh(std::function<void(BusEnrichment)> completion) = 0;
  /// Ends the device stream's connections and any administration connection.
  virtual void stop() = 0;
};

}  // namespace PellixUI
