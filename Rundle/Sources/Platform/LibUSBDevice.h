#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace Platform {

class USBContext;

/// One opened USB device with interface 0 claimed, through libusb-1.0. All transfers are
/// asynchronous libusb transfers completed by one process-wide event thread; the calling thread
/// waits for its own transfer. Unplugging (a libusb hot-plug "left" event, a refused submit with
/// "no device") marks the device terminated for good: pending transfers are aborted and every
/// later transfer fails with `CANError::disconnected` at once. Errors are CANCore::CANException.
class LibUSBDevice {
 public:
  /// Opens the first device with this identity (at this location, when given), selects
  /// configuration 1 when another is active, claims interface 0 with kernel-driver auto-detach,
  /// and checks that every endpoint of `bulkEndpoints` exists.
  LibUSBDevice(std::uint16_t vendorID, std::uint16_t productID, std::optional<std::uint32_t> locationID,
               std::span<const std::uint8_t> bulkEndpoints);
  ~LibUSBDevice();
  LibUSBDevice(const LibUSBDevice&) = delete;
  LibUSBDevice& operator=(const LibUSBDevice&) = delete;

  /// Bulk write; the whole buffer must go out (a short transfer is a failure).
  void write(std::uint8_t endpoint, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout);
  /// Bulk read of at most `maxLength` bytes with a time-out.
  std::vector<std::uint8_t> read(std::uint8_t endpoint, std::size_t maxLength, std::chrono::milliseconds timeout);
  /// Bulk read without time-out; a stop request aborts it with Platform::OperationCancelled.
  std::vector<std::uint8_t> cancellableRead(std::uint8_t endpoint, std::size_t maxLength, std::stop_token stop);
  /// A control request on the device. `out` is the data stage of an OUT request; `inLength` the
  /// most bytes an IN request takes (its reply is returned).
  std::vector<std::uint8_t> deviceRequest(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                          std::uint16_t wIndex, std::span<const std::uint8_t> out,
                                          std::size_t inLength, std::chrono::milliseconds timeout);
  /// Aborts and waits for every pending transfer, releases the interface (re-attaching a detached
  /// kernel driver) and closes the device. Idempotent.
  void close() noexcept;

  struct State;

 private:
  std::shared_ptr<USBContext> context_;  // outlives state_: never torn down on the event thread
  std::shared_ptr<State> state_;
};

}  // namespace Platform
