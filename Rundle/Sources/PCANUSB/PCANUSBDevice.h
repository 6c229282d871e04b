#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANDevice.h"
#include "PCANUSB/Transport/USBBulkTransport.h"

namespace PCANUSB {

/// The CANChannel of one classic PCAN-USB adapter (USB 0C72:000C): bit rates from the fixed
/// BTR0/BTR1 table, one hardware acceptance filter programmed at every start, and per-frame
/// self-reception (the loopback send option) in place of a loopback mode.
class PCANUSBDevice final : public AdapterChannel::AdapterDevice {
 public:
  static constexpr std::uint16_t usbVendorID = 0x0C72;
  static constexpr std::uint16_t usbProductID = 0x000C;
  static constexpr std::size_t readSize = 64;

  /// Bit rate configurable, classic CAN, modes normal and listen-only, hardware-offload
  /// filtering, statistics.
  static CANCore::CANChannelCapabilities deviceCapabilities();

  /// A stopped device over an opened transport; performs no I/O.
  explicit PCANUSBDevice(std::shared_ptr<USBBulkTransport> transport, AdapterChannel::AdapterEnvironment environment = {});
  ~PCANUSBDevice() override;

  /// Opens the adapter described by `info` (vendor, product, location); transport errors pass.
  static std::unique_ptr<PCANUSBDevice> open(const CANCore::CANDeviceInfo& info);
  /// Opens the first adapter with this identity.
  static std::unique_ptr<PCANUSBDevice> open(std::uint16_t vendorID, std::uint16_t productID);

  CANCore::CANChannelCapabilities capabilities() const override;
  /// The candidates, in their order, that the BTR0/BTR1 table holds (never a CAN FD rate).
  std::vector<CANCore::CANBitrate> supportedRates(const std::vector<CANCore::CANBitrate>& candidates) override;

  /// The adapter's serial number; started or not. Throws CANException (protocolError for a
  /// malformed reply, transport errors).
  std::uint32_t serialNumber();
  /// The adapter's device ID; started or not.
  std::uint8_t deviceID();
  void setLED(bool on);

  /// The sequence number of the next transmit message.
  std::uint8_t txSequence() const;

 private:
  StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  void finishStart() override;
  AdapterChannel::ReadLoopParts makeReadLoop() override;
  void quiesce() noexcept override;
  void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void closeTransport() noexcept override;

  void applyHardwareFilter();

  const std::shared_ptr<USBBulkTransport> transport_;
  mutable std::mutex lock_;  // brief: txSequence_
  std::uint8_t txSequence_ = 0;
};

}  // namespace PCANUSB
