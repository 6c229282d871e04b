#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace CANCore {
struct CANBitrate;
}

namespace CANable {

/// Constants and little-endian helpers of the gs_usb protocol.
struct GSUSBProtocol {
  struct DeviceID {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    friend bool operator==(const DeviceID&, const DeviceID&) = default;
  };
  /// The USB identities served by this driver, in matching order.
  static constexpr std::array<DeviceID, 3> deviceIDs{{{0x1D50, 0x606F}, {0x1209, 0x2323}, {0x1CD2, 0x606F}}};
  static bool matches(std::uint16_t vendor, std::uint16_t product) noexcept;

  // Control requests.
  static constexpr std::uint8_t requestHostFormat = 0;
  static constexpr std::uint8_t requestBitTiming = 1;
  static constexpr std::uint8_t requestMode = 2;
  static constexpr std::uint8_t requestBTConst = 4;
  static constexpr std::uint32_t hostFormatMagic = 0x0000BEEF;
  static constexpr std::size_t btConstLength = 40;

  // Feature bits (also MODE flags).
  static constexpr std::uint32_t featureListenOnly = 0x00000001;
  static constexpr std::uint32_t featureLoopback = 0x00000002;
  static constexpr std::uint32_t featureHardwareTimestamp = 0x00000010;
  static constexpr std::uint32_t featureBusErrorReporting = 0x00001000;

  static constexpr std::uint32_t modeReset = 0;
  static constexpr std::uint32_t modeStart = 1;

  static constexpr std::uint32_t echoIDReceived = 0xFFFFFFFF;
  static constexpr std::size_t hostFrameSize = 20;
  static constexpr std::size_t hostFrameSizeWithTimestamp = 24;

  /// Callers check that `at + 4 <= bytes.size()`.
  static std::uint32_t readLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept;
  static void writeLE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept;
  static void appendLE32(std::uint32_t value, std::vector<std::uint8_t>& data);
};

/// The bit-timing limits a device reports in its BT_CONST answer.
struct GSBitTimingLimits {
  std::uint32_t tseg1Min = 0;
  std::uint32_t tseg1Max = 0;
  std::uint32_t tseg2Min = 0;
  std::uint32_t tseg2Max = 0;
  std::uint32_t sjwMax = 0;
  std::uint32_t brpMin = 0;
  std::uint32_t brpMax = 0;
  std::uint32_t brpInc = 0;
  friend bool operator==(const GSBitTimingLimits&, const GSBitTimingLimits&) = default;
};

/// The device's answer to BT_CONST.
struct GSDeviceCaps {
  std::uint32_t feature = 0;
  std::uint32_t clock = 0;
  GSBitTimingLimits limits;
  friend bool operator==(const GSDeviceCaps&, const GSDeviceCaps&) = default;
};

/// The five values of a BITTIMING request, in their order on the wire.
struct GSBitTiming {
  std::uint32_t propSeg = 0;
  std::uint32_t phaseSeg1 = 0;
  std::uint32_t phaseSeg2 = 0;
  std::uint32_t sjw = 0;
  std::uint32_t brp = 0;
  friend bool operator==(const GSBitTiming&, const GSBitTiming&) = default;

  /// The 20-byte payload of the BITTIMING request.
  std::vector<std::uint8_t> encode() const;
};

struct GSUSBControl {
  /// The BT_CONST reply; nothing when it has fewer than 40 bytes (bytes beyond 40 are ignored).
  static std::optional<GSDeviceCaps> parseBTConst(std::span<const std::uint8_t> reply) noexcept;
  /// The 4-byte HOST_FORMAT payload: EF BE 00 00.
  static std::vector<std::uint8_t> hostFormatPayload();
  /// The 8-byte MODE payload: mode, flags.
  static std::vector<std::uint8_t> modePayload(std::uint32_t mode, std::uint32_t flags);
};

/// Chooses gs_usb timing for `bitrate` within `limits` on a `clock` Hz controller, aiming for
/// `samplePoint`. Nothing for CAN FD rates, rates of 0 bit/s or less, a clock of 0, or when no
/// prescaler gives a valid segment pair.
std::optional<GSBitTiming> gsBitTiming(const CANCore::CANBitrate& bitrate, std::uint32_t clock,
                                       const GSBitTimingLimits& limits, double samplePoint);
/// The same search on a plain nominal rate.
std::optional<GSBitTiming> gsBitTiming(std::int64_t bitsPerSecond, std::uint32_t clock,
                                       const GSBitTimingLimits& limits, double samplePoint);

}  // namespace CANable
