#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "AdapterChannel/AdapterDevice.h"
#include "CANCore/CANDevice.h"
#include "Korlan/Protocol/KorlanProtocol.h"
#include "Korlan/Transport/KorlanTransport.h"

namespace Korlan {

/// The CANChannel of one Korlan USB2CAN adapter (USB 0483:1234): the fixed 32 MHz timing table,
/// the adapter's single mask filter programmed at every start and on setFilters while started,
/// and the adapter's status messages as status events. It never reports its own transmissions.
class KorlanDevice final : public AdapterChannel::AdapterDevice {
 public:
  static constexpr std::size_t readSize = 64;
  /// At most this many late command replies are thrown away before OPEN.
  static constexpr int staleReplyLimit = 16;

  /// Bit rate configurable, classic CAN, modes normal/listen-only/loopback, hardware filtering,
  /// statistics.
  static CANCore::CANChannelCapabilities deviceCapabilities();

  /// A stopped device over an opened transport; performs no I/O.
  explicit KorlanDevice(std::shared_ptr<KorlanTransport> transport, AdapterChannel::AdapterEnvironment environment = {});
  ~KorlanDevice() override;

  /// Opens the adapter described by `info` (vendor, product, location); transport errors pass.
  static std::unique_ptr<KorlanDevice> open(const CANCore::CANDeviceInfo& info);
  /// Opens the first adapter with this identity.
  static std::unique_ptr<KorlanDevice> open(std::uint16_t vendorID, std::uint16_t productID);

  CANCore::CANChannelCapabilities capabilities() const override;
  /// The candidates the timing table has an entry for, in the order given.
  std::vector<CANCore::CANBitrate> supportedRates(const std::vector<CANCore::CANBitrate>& candidates) override;

 private:
  StartResult startDevice(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) override;
  AdapterChannel::ReadLoopParts makeReadLoop() override;
  void quiesce() noexcept override;
  void writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) override;
  void closeTransport() noexcept override;
  void programFilters() noexcept override;

  /// The close command and its reply; failures are swallowed.
  void sendClose() noexcept;
  /// Throws away replies to earlier commands that are still waiting, so the next reply read
  /// belongs to the next command.
  void drainStaleReplies() noexcept;

  const std::shared_ptr<KorlanTransport> transport_;
};

}  // namespace Korlan
