#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANFrame.h"

namespace CSSCAN {

/// One record received from the adapter: a frame seen on the bus, or the echo of a frame the
/// adapter transmitted.
struct CSSCANRecord {
  CANCore::CANFrame frame;
  bool isTransmitEcho = false;

  friend bool operator==(const CSSCANRecord&, const CSSCANRecord&) = default;
};

struct CSSCANEncoder {
  /// The flagged, stuffed transmit record of one frame. Throws CANException: invalidFrame for a
  /// CAN FD remote frame, an identifier out of range or a length without a code; notSupported for
  /// a CAN FD frame with the bit-rate switch. Nothing is produced on failure.
  static std::vector<std::uint8_t> encode(const CANCore::CANFrame& frame);
};

/// Turns the adapter's byte stream into records: every flag ends the record collected so far;
/// a record that is too long, badly escaped, too short, of an unknown type, with a bad CRC or too
/// few data bytes is dropped. One decoder per receive loop; a partial record waits for the next
/// read. The buffer never holds more than 156 bytes.
class CSSCANDecoder {
 public:
  std::vector<CSSCANRecord> decode(std::span<const std::uint8_t> data);

  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }

 private:
  std::optional<CSSCANRecord> parse();

  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> unstuffed_;  // scratch, keeps its storage
};

}  // namespace CSSCAN
