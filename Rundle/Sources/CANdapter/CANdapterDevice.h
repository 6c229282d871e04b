#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANDevice.h"
#include "CANSerial/SerialTransport.h"

namespace CANdapter {

/// The CANChannel of one CANdapter over its serial port: nine preset bit rates, normal mode only,
/// software filtering, no bit timing and no bus status.
///
/// Stop and close end the receive loop and wait for it before they write the quiesce command (and,
/// in close, close the port), so no read runs on a port that close has given back.
class CANdapterDevice final : public AdapterChannel::AdapterDevice {
 public:
  static constexpr std::size_t readSize = 256;

  /// Bit rate configurable, classic CAN, normal mode, software filtering, statistics.
  static CANCore::CANChannelCapabilities deviceCapabilities();

  /// A stopped device over an opened transport; performs no I/O.
  explicit CANdapterDevice(std::shared_ptr<CANSerial::SerialTransport> transport,
                           AdapterChannel::AdapterEnvironment environment = {});
  ~CANdapterDevice() override;

  /// Opens the serial port of the adapter described by `info`: deviceNotFound when it has none;
  /// the port's open errors pass unchanged.
  static std::unique_ptr<CANdapterDevice> open(const CANCore::CANDeviceInfo& info);
  /// Opens the adapter on a given serial device path.
  static std::unique_ptr<CANdapterDevice> open(const std::string& path);

  CANCore::CANChannelCapabilities capabilities() const override;
  /// The candidates that have a preset, in the order given.
  std::vector<CANCore::CANBitrate> supportedRates(const std::vector<CANCore::CANBitrate>& candidates) override;

 private:
  StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  AdapterChannel::ReadLoopParts makeReadLoop() override;
  void quiesce() noexcept override;
  void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void closeTransport() noexcept override;

  void writeCommand(std::span<const std::uint8_t> command);

  const std::shared_ptr<CANSerial::SerialTransport> transport_;
};

}  // namespace CANdapter
