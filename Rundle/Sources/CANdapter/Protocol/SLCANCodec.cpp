/*
 * Converts between CAN frames and the CANdapter's CR-terminated text lines. The encoder is
 * stateless and validates a frame before building its line. The decoder keeps a partial line, a
 * skip flag and the time-stamp history between calls, so chunks must reach the same decoder in the
 * order they were read.
 */
#include "CANdapter/Protocol/SLCANCodec.h"


#include "CANCore/CANError.h"

namespace CANdapter {

using CANCore::CANError;
using CANCore::CANException;

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// Writes the highest digit first with leading zeros: 0x1A with three digits starts at shift 8 and
// gives "01A".
void appendHex(std::uint32_t value, int digits, std::vector<std::uint8_t>& out) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hexDigits[(value >> shift) & 0xF]);
}

std::optional<std::uint32_t> hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

/// The number written by `count` hexadecimal digits at `at`, or nothing when one is not a digit.
std::optional<std::uint32_t> hexNumber(std::string_view line, std::size_t at, std::size_t count) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const auto digit = hexValue(line[at + i]);
    if (!digit) return std::nullopt;
    value = (value << 4) | *digit;
  }
  return value;
}

}  // namespace

std::vector<std::uint8_t> SLCANEncoder::encode(const CANCore::CANFrame& frame) {
  if (frame.isFD) throw CANException(CANError::notSupported("CANdapter cannot transmit CAN FD frames"));
  if (frame.isRemote) throw CANException(CANError::notSupported("CANdapter cannot transmit remote (RTR) frames"));
  if (frame.data.size() > 8) throw CANException(CANError::invalidFrame("payload exceeds 8 bytes"));
  if (frame.id > (frame.isExtended ? 0x1FFFFFFFu : 0x7FFu)) {
    throw CANException(CANError::invalidFrame("id out of range"));
  }
  std::vector<std::uint8_t> line;
  // Room for the longest line: type, eight identifier digits, length digit, sixteen data digits
  // and CR, 27 bytes in all.
  line.reserve(1 + 8 + 1 + 16 + 1);
  line.push_back(frame.isExtended ? 'X' : 'T');
  appendHex(frame.id, frame.isExtended ? 8 : 3, line);
  line.push_back(static_cast<std::uint8_t>('0' + frame.data.size()));
  for (const std::uint8_t byte : frame.data) appendHex(byte, 2, line);
  line.push_back(0x0D);
  return line;
}

std::vector<CANCore::CANEvent> SLCANDecoder::decode(std::span<const std::uint8_t> data) {
  std::vector<CANCore::CANEvent> events;
  for (const std::uint8_t byte : data) {
    if (byte == 0x06 || byte == 0x07) continue;
    if (byte == 0x0D) {
      if (!discarding_) {
        // The line is only a view into buffer_, so it must be parsed before the buffer is cleared
        // below.
        const std::string_view line(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
        if (auto event = parseLine(line)) events.push_back(std::move(*event));
      }
      discarding_ = false;
      buffer_.clear();
      continue;
    }
    if (discarding_) continue;
    // A line of exactly 64 bytes still passes, since its CR is handled above. A 65th byte drops
    // the line and starts skipping up to the next CR.
    if (buffer_.size() >= maxLineLength) {
      discarding_ = true;
      buffer_.clear();
      continue;
    }
    buffer_.push_back(byte);
  }
  return events;
}

std::optional<CANCore::CANEvent> SLCANDecoder::parseLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::size_t idDigits = 0;
  bool extended = false;
  switch (line[0]) {
    case 'T':
    case 't':
      idDigits = 3;
      break;
    case 'X':
    case 'x':
      idDigits = 8;
      extended = true;
      break;
    default:
      return std::nullopt;
  }
  std::size_t at = 1;
  if (line.size() < at + idDigits) return std::nullopt;
  const auto id = hexNumber(line, at, idDigits);
  if (!id) return std::nullopt;
  at += idDigits;

  if (line.size() < at + 1) return std::nullopt;
  const char lengthDigit = line[at++];
  if (lengthDigit < '0' || lengthDigit > '8') return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(lengthDigit - '0');

  // hexNumber does no bounds check of its own, so the line length is tested before each group of
  // digits is read.
  if (line.size() < at + 2 * length) return std::nullopt;
  CANCore::CANPayload payload;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = hexNumber(line, at, 2);
    if (!byte) return std::nullopt;
    payload.push_back(static_cast<std::uint8_t>(*byte));
    at += 2;
  }

  std::optional<std::uint64_t> timestamp;
  // The time stamp is optional: without four valid hex digits after the data, the frame is still
  // delivered, with no time stamp and the wrap state unchanged.
  if (line.size() >= at + 4) {
    if (const auto ms = hexNumber(line, at, 4)) {
      const std::uint64_t m = *ms;
      // Only a step back of more than half a cycle counts as a wrap. From 59990 to 10 the step is
      // 59980, so 60000 is added and the result is 60010 ms, stored as 60010000 µs. A step from
      // 500 back to 490 adds nothing.
      if (lastMS_ && *lastMS_ > m && *lastMS_ - m > 30000) extendedMS_ += cycleMS;
      lastMS_ = m;
      timestamp = (m + extendedMS_) * 1000;
    }
  }

  CANCore::CANFrame frame(*id, extended, false, false, false, false, payload, timestamp);
  return CANCore::CANEvent(std::move(frame));
}

}  // namespace CANdapter
