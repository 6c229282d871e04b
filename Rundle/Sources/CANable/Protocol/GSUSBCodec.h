#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANFrame.h"
#include "CANCore/CANWrappingClock.h"

namespace CANable {

struct GSUSBEncoder {
  /// One 20-byte host frame. Throws CANException: notSupported for CAN FD, invalidFrame for an
  /// identifier out of range or more than 8 data bytes. Nothing is written on failure.
  static std::vector<std::uint8_t> encode(const CANCore::CANFrame& frame, std::uint32_t echoID);
};

/// Turns the bytes of the bulk IN pipe into events: frames received from the bus, echoes of our
/// transmissions (only when `deliverEchoes`), and status events from error frames. One decoder per
/// receive loop; a partial host frame waits for the next buffer.
class GSUSBDecoder {
 public:
  GSUSBDecoder(bool hasTimestamp, bool deliverEchoes);

  std::vector<CANCore::CANEvent> decode(std::span<const std::uint8_t> data);

  std::size_t frameSize() const noexcept { return frameSize_; }
  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

 private:
  std::optional<CANCore::CANEvent> parse(std::span<const std::uint8_t> record);
  std::optional<CANCore::CANStatusEvent> errorFrame(std::uint32_t canID, std::span<const std::uint8_t> data,
                                                    std::optional<std::uint64_t> timestamp);

  std::size_t frameSize_;
  bool deliverEchoes_;
  std::vector<std::uint8_t> buffer_;
  std::optional<CANCore::CANBusState> lastBusState_;
  CANCore::CANWrappingClock clock_{32};
};

}  // namespace CANable
