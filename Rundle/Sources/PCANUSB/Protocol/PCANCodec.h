#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANFrame.h"
#include "CANCore/CANWrappingClock.h"
#include "PCANUSB/Protocol/PCANProtocol.h"

namespace PCANUSB {

struct PCANEncoder {
  /// One 64-byte transmit message carrying `frame`. The `loopback` option asks the adapter to
  /// hand the frame back once it went out (self-reception). Throws CANException: notSupported for
  /// CAN FD, invalidFrame for an identifier out of range or more than 8 data bytes; nothing is
  /// produced on failure.
  static Bytes encode(const CANCore::CANFrame& frame, std::uint8_t sequence, CANCore::CANSendOptions options);
};

/// Turns the 64-byte messages of the message pipe into events: received frames (and the
/// self-received echoes of frames sent with the loopback option, marked `isTransmit`), bus-load,
/// error-counter and error-state status events. One decoder per receive loop: it extends the
/// adapter's 16-bit tick counter and remembers the last counters and bus state across messages.
/// A truncated record ends the decoding of its message quietly.
class PCANDecoder {
 public:
  /// One tick of the adapter's counter in microseconds, as a 20-bit binary fraction (42.67 µs).
  static constexpr std::uint64_t tickMicrosFactor = 44739243;
  static constexpr unsigned tickMicrosShift = 20;

  PCANDecoder() = default;

  std::vector<CANCore::CANEvent> decode(std::span<const std::uint8_t> message);

  /// Microseconds of an extended tick count; none when the result does not fit in 64 bits.
  static std::optional<std::uint64_t> ticksToMicros(std::uint64_t ticks) noexcept;

  std::optional<std::int64_t> rxErrors() const noexcept { return rxErrors_; }
  std::optional<std::int64_t> txErrors() const noexcept { return txErrors_; }
  std::optional<CANCore::CANBusState> lastBusState() const noexcept { return lastBusState_; }

 private:
  /// The cursor over one message.
  struct Context {
    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
    std::uint16_t current = 0;     ///< the current 16-bit timestamp
    std::uint8_t lastLow = 0;      ///< the low byte of the last timestamp read
    std::size_t timestampsRead = 0;

    std::size_t left() const noexcept { return bytes.size() - position; }
  };

  /// Reads the next timestamp (2 bytes the first time in a message, then 1) and returns it in
  /// microseconds; false when the message ends first.
  bool readTimestamp(Context& context, std::optional<std::uint64_t>& micros);
  std::optional<std::uint64_t> extend(std::uint16_t raw);
  /// False when the record runs past the end of the message.
  bool dataRecord(Context& context, std::uint8_t statusLength, std::vector<CANCore::CANEvent>& events);
  bool statusRecord(Context& context, std::uint8_t statusLength, std::vector<CANCore::CANEvent>& events);

  CANCore::CANWrappingClock clock_{16};
  std::optional<std::int64_t> rxErrors_;
  std::optional<std::int64_t> txErrors_;
  std::optional<CANCore::CANBusState> lastBusState_;
  std::optional<std::int64_t> lastReportedRx_;
  std::optional<std::int64_t> lastReportedTx_;
};

}  // namespace PCANUSB
