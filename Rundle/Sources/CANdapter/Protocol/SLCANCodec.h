#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "CANCore/CANFrame.h"

namespace CANdapter {

struct SLCANEncoder {
  /// The frame line of one classic data frame: "T%03X%d" or "X%08X%d", "%02X" per byte, CR.
  /// Throws CANException: notSupported for CAN FD and remote frames, invalidFrame for more than 8
  /// data bytes or an identifier out of range (checked in that order). Nothing is produced on
  /// failure.
  static std::vector<std::uint8_t> encode(const CANCore::CANFrame& frame);
};

/// Turns the adapter's byte stream into frames: lines end at CR; 0x06 and 0x07 are dropped
/// wherever they occur; a line that is not a well-formed frame line yields nothing. The adapter's
/// 60000 ms time-stamp cycle is extended across wraps. One decoder per receive loop.
///
/// A line holds at most `maxLineLength` bytes: a longer one is dropped whole, together with every
/// byte up to the next CR, so a stream without line ends cannot grow the buffer.
class SLCANDecoder {
 public:
  static constexpr std::size_t maxLineLength = 64;
  static constexpr std::uint64_t cycleMS = 60000;

  SLCANDecoder() = default;

  std::vector<CANCore::CANEvent> decode(std::span<const std::uint8_t> data);

  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

 private:
  std::optional<CANCore::CANEvent> parseLine(std::string_view line);

  std::vector<std::uint8_t> buffer_;
  bool discarding_ = false;  // an over-long line is being skipped up to its CR
  std::optional<std::uint64_t> lastMS_;
  std::uint64_t extendedMS_ = 0;
};

}  // namespace CANdapter
