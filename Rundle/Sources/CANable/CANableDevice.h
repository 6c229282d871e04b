#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANDevice.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "CANable/Transport/CANableTransport.h"

namespace CANable {

/// The CANChannel of one gs_usb adapter (CANable and relatives).
class CANableDevice final : public AdapterChannel::AdapterDevice {
 public:
  static constexpr std::size_t readSize = 64;
  static constexpr double samplePoint = 0.875;

  /// Bit rate configurable, classic CAN, modes normal/listen-only/loopback, software filtering,
  /// statistics.
  static CANCore::CANChannelCapabilities deviceCapabilities();

  /// A stopped device over an opened transport; performs no I/O.
  explicit CANableDevice(std::shared_ptr<CANableTransport> transport, AdapterChannel::AdapterEnvironment environment = {});
  ~CANableDevice() override;

  /// Opens the adapter described by `info` (vendor, product, location); transport errors pass.
  static std::unique_ptr<CANableDevice> open(const CANCore::CANDeviceInfo& info);
  /// Opens the first adapter with this identity.
  static std::unique_ptr<CANableDevice> open(std::uint16_t vendorID, std::uint16_t productID);

  CANCore::CANChannelCapabilities capabilities() const override;
  std::vector<CANCore::CANBitrate> supportedRates(const std::vector<CANCore::CANBitrate>& candidates) override;

  /// The adapter advertised bus-error reporting at the last start.
  bool busErrorReporting() const;
  /// The requested listen-only or loopback mode that nothing on the USB link confirms.
  std::optional<CANCore::CANMode> modeIsUnverifiable() const;

 private:
  StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  AdapterChannel::ReadLoopParts makeReadLoop() override;
  void resetStartState() override;
  void quiesce() noexcept override;
  void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void closeTransport() noexcept override;

  GSDeviceCaps readBTConst();

  const std::shared_ptr<CANableTransport> transport_;
  mutable std::mutex lock_;  // brief: the fields below
  std::uint32_t echoSequence_ = 0;
  bool hwTimestamp_ = false;
  bool loopback_ = false;
  std::optional<CANCore::CANMode> unverifiableMode_;
  std::optional<GSDeviceCaps> deviceCaps_;
  bool busErrorReporting_ = false;
};

}  // namespace CANable
