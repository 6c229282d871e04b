#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

namespace CANSerial {

/// The byte stream of a serial adapter. Thread-safe: a read and a write may run at the same time
/// (the device's receive thread reads while its calls write); `close()` may run concurrently with
/// both and wakes them. Errors are thrown as CANCore::CANException.
class SerialTransport {
 public:
  virtual ~SerialTransport() = default;
  /// Writes every byte of `data`; the bytes of two writes never interleave.
  virtual void write(std::span<const std::uint8_t> data) = 0;
  /// Returns between 1 and `maxLength` (> 0) bytes that arrived; a stop request ends the wait with
  /// Platform::OperationCancelled.
  virtual std::vector<std::uint8_t> read(std::size_t maxLength, std::stop_token stop) = 0;
  /// Never throws; a second call does nothing.
  virtual void close() noexcept = 0;
};

}  // namespace CANSerial
