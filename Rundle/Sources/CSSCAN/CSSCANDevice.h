#pragma once

#include <memory>
#include <string>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANDevice.h"
#include "CANSerial/SerialTransport.h"

namespace CSSCAN {

/// The CANChannel of one CSS adapter (CANmod, CLX000) over its serial port. The adapter's bit rate
/// and bus mode come from its own configuration: start sends nothing and only begins reading (with
/// a notice that the requested rate was not applied); send writes one transmit record per frame.
/// The adapter echoes what it transmits; the echoes are dropped, the frames counted once at send.
class CSSCANDevice final : public AdapterChannel::AdapterDevice {
 public:
  static constexpr std::size_t readSize = 512;

  /// Bit rate not configurable, CAN FD, normal mode, software filtering, statistics.
  static CANCore::CANChannelCapabilities deviceCapabilities();

  /// A stopped device over an opened transport; performs no I/O.
  explicit CSSCANDevice(std::shared_ptr<CANSerial::SerialTransport> transport,
                        AdapterChannel::AdapterEnvironment environment = {});
  ~CSSCANDevice() override;

  /// Opens the serial port of the adapter described by `info`: deviceNotFound when it has none;
  /// the port's open errors pass unchanged.
  static std::unique_ptr<CSSCANDevice> open(const CANCore::CANDeviceInfo& info);
  /// Opens the adapter on a given serial device path.
  static std::unique_ptr<CSSCANDevice> open(const std::string& path);

  CANCore::CANChannelCapabilities capabilities() const override;

 private:
  StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  AdapterChannel::ReadLoopParts makeReadLoop() override;
  void quiesce() noexcept override {}
  void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void closeTransport() noexcept override;

  const std::shared_ptr<CANSerial::SerialTransport> transport_;
};

}  // namespace CSSCAN
