/*
 * Packs a CAN frame into one 64-byte transmit message and unpacks received messages into events.
 * The encoder keeps no state; its caller supplies the sequence number. The decoder walks a message
 * record by record with one cursor, which dataRecord, statusRecord and readTimestamp move forward
 * in turn. Error counters, bus state and the extended clock outlive a message, so messages must be
 * decoded in the order they arrived.
 */
#include "PCANUSB/Protocol/PCANCodec.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "CANCore/CANError.h"

namespace PCANUSB {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using PCANProtocol::RecordType;

namespace {

constexpr std::uint8_t messageTypeTransmit = 0x02;
// These flags share one byte with a length in the low four bits: 0x28 is an extended data frame of
// 8 bytes. In received records 0x40 selects the status layout, and 0x80 is consulted there alone,
// since data records carry a timestamp regardless.
constexpr std::uint8_t lengthRemote = 0x10;
constexpr std::uint8_t lengthExtended = 0x20;
constexpr std::uint8_t lengthStatusRecord = 0x40;
constexpr std::uint8_t lengthTimestampFollows = 0x80;
// The lowest bit of the identifier word, free because a standard identifier is shifted left by 5
// and an extended one by 3.
constexpr std::uint32_t selfReception = 0x01;
constexpr std::uint8_t selfReceptionTrailer = 0x80;

std::string upperHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

// No bounds check here or in readLE32: callers compare left() with the width first.
std::uint16_t readLE16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t readLE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

Bytes PCANEncoder::encode(const CANFrame& frame, std::uint8_t sequence, CANCore::CANSendOptions options) {
  if (frame.isFD) throw CANException(CANError::notSupported("classic PCAN-USB cannot transmit CAN FD frames"));
  const std::uint32_t limit = frame.isExtended ? 0x1FFFFFFF : 0x7FF;
  if (frame.id > limit) {
    throw CANException(CANError::invalidFrame("id 0x" + upperHex(frame.id) + " out of range for " +
                                              (frame.isExtended ? "29-bit" : "11-bit") + " identifier"));
  }
  if (frame.data.size() > 8) {
    throw CANException(CANError::invalidFrame("payload " + std::to_string(frame.data.size()) + " bytes exceeds 8"));
  }
  const bool selfReceive = options.contains(CANCore::CANSendOptions::loopback());
  // Zero-filled, so the bytes between the record and the sequence number stay 0. The longest
  // record ends at index 15 (3 header bytes, 4 identifier, 8 data, 1 trailer), well clear of the
  // sequence number at index 63.
  Bytes out(PCANProtocol::messageSize, 0);
  out[0] = messageTypeTransmit;
  out[1] = 1;  // one record
  std::uint8_t statusLength = static_cast<std::uint8_t>(frame.length() & 0x0F);
  if (frame.isRemote) statusLength |= lengthRemote;
  if (frame.isExtended) statusLength |= lengthExtended;
  out[2] = statusLength;
  std::size_t position = 3;
  if (frame.isExtended) {
    const std::uint32_t word = frame.id << 3 | (selfReceive ? selfReception : 0);
    for (std::size_t i = 0; i < 4; ++i) out[position++] = static_cast<std::uint8_t>(word >> (8 * i));
  } else {
    // Id 0x123 becomes 0x2460 and goes out as 60 24, or as 61 24 with self-reception; 0x7FF gives
    // 0xFFE0, so two bytes hold any valid id.
    const std::uint32_t word = frame.id << 5 | (selfReceive ? selfReception : 0);
    out[position++] = static_cast<std::uint8_t>(word);
    out[position++] = static_cast<std::uint8_t>(word >> 8);
  }
  if (!frame.isRemote) {
    std::copy(frame.data.begin(), frame.data.end(), out.begin() + static_cast<std::ptrdiff_t>(position));
    position += frame.data.size();
  }
  if (selfReceive) out[position] = selfReceptionTrailer;
  out[PCANProtocol::messageSize - 1] = sequence;
  return out;
}

// Multiplies by the fixed-point factor and drops the 20 fraction bits: 3 ticks give 134217729 >>
// 20 = 128 µs. One full turn of the 16-bit counter, 65536 ticks, is 2796202 µs, about 2.8 s.
std::optional<std::uint64_t> PCANDecoder::ticksToMicros(std::uint64_t ticks) noexcept {
  // 128 bits: a 64-bit product would wrap after about 200 days of adapter uptime.
  const unsigned __int128 micros = (static_cast<unsigned __int128>(ticks) * tickMicrosFactor) >> tickMicrosShift;
  if (micros > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(micros);
}

std::optional<std::uint64_t> PCANDecoder::extend(std::uint16_t raw) { return ticksToMicros(clock_.extend(raw)); }

// Follows the record count in byte 1 but stops early when the bytes run out; a message under 2
// bytes gives no events. Events from records before a truncated one are kept. The cursor is new
// for each message, which makes its first timestamp a two-byte one again.
std::vector<CANCore::CANEvent> PCANDecoder::decode(std::span<const std::uint8_t> message) {
  std::vector<CANCore::CANEvent> events;
  if (message.size() < 2) return events;
  const std::size_t count = message[1];
  Context context;
  context.bytes = message;
  context.position = 2;
  for (std::size_t record = 0; record < count && context.left() > 0; ++record) {
    const std::uint8_t statusLength = message[context.position++];
    const bool complete = (statusLength & lengthStatusRecord) != 0 ? statusRecord(context, statusLength, events)
                                                                    : dataRecord(context, statusLength, events);
    if (!complete) break;
  }
  return events;
}

bool PCANDecoder::readTimestamp(Context& context, std::optional<std::uint64_t>& micros) {
  if (context.timestampsRead == 0) {
    if (context.left() < 2) return false;
    context.current = readLE16(context.bytes, context.position);
    context.lastLow = static_cast<std::uint8_t>(context.current & 0xFF);
    context.position += 2;
  } else {
    if (context.left() < 1) return false;
    const std::uint8_t low = context.bytes[context.position++];
    std::uint8_t high = static_cast<std::uint8_t>(context.current >> 8);
    // After 0x12F0, a low byte of 0x05 is smaller than 0xF0, so the high byte becomes 0x13 and the
    // time 0x1305. This relies on neighbouring timestamps lying less than 256 ticks (about 10.9
    // ms) apart.
    if (low < context.lastLow) ++high;  // the low byte went round: wraps modulo 256
    context.current = static_cast<std::uint16_t>(high << 8 | low);
    context.lastLow = low;
  }
  ++context.timestampsRead;
  micros = extend(context.current);
  return true;
}

bool PCANDecoder::dataRecord(Context& context, std::uint8_t statusLength, std::vector<CANCore::CANEvent>& events) {
  const bool extended = (statusLength & lengthExtended) != 0;
  const bool remote = (statusLength & lengthRemote) != 0;
  const std::size_t dlc = statusLength & 0x0F;

  std::uint32_t identifier = 0;
  bool transmitted = false;
  if (extended) {
    if (context.left() < 4) return false;
    const std::uint32_t word = readLE32(context.bytes, context.position);
    context.position += 4;
    identifier = word >> 3;
    transmitted = (word & selfReception) != 0;
  } else {
    if (context.left() < 2) return false;
    const std::uint16_t word = readLE16(context.bytes, context.position);
    context.position += 2;
    identifier = static_cast<std::uint32_t>(word >> 5);
    transmitted = (word & selfReception) != 0;
  }

  std::optional<std::uint64_t> timestamp;
  if (!readTimestamp(context, timestamp)) return false;

  CANCore::CANPayload data;
  if (!remote) {
    if (context.left() < dlc) return false;
    // A length code above 8 still takes up that many bytes in the message: for 12, eight are
    // copied but the cursor moves 12, or the next record would be read from the wrong place.
    const auto bytes = context.bytes.subspan(context.position, std::min<std::size_t>(dlc, 8));
    data.assign(bytes);
    context.position += dlc;
  }
  if (transmitted) {
    if (context.left() < 1) return false;
    context.position += 1;
  }

  CANFrame frame(identifier, extended, remote, false, false, false, data, timestamp);
  frame.isTransmit = transmitted;
  events.emplace_back(std::move(frame));
  return true;
}

bool PCANDecoder::statusRecord(Context& context, std::uint8_t statusLength, std::vector<CANCore::CANEvent>& events) {
  const bool timestamped = (statusLength & lengthTimestampFollows) != 0;
  const std::size_t length = statusLength & 0x0F;
  if (context.left() < 2) return false;
  const std::uint8_t type = context.bytes[context.position];
  const std::uint8_t number = context.bytes[context.position + 1];
  context.position += 2;

  std::optional<std::uint64_t> timestamp;
  if (timestamped && !readTimestamp(context, timestamp)) return false;

  const auto kind = PCANProtocol::recordType(type);
  // An unknown type is stepped over by its stated length, so the records behind it can still be
  // decoded.
  if (!kind) {
    if (context.left() < length) return false;
    context.position += length;
    return true;
  }
  switch (*kind) {
    case RecordType::analog:
      if (context.left() < 2) return false;
      context.position += 2;
      return true;

    case RecordType::busLoad: {
      if (context.left() < 1) return false;
      // The raw byte is a percentage: 45 gives 0.45, and anything above 100 is held at 1.0.
      const double load = std::min(context.bytes[context.position] / 100.0, 1.0);
      CANStatusEvent event(CANStatusEvent::Kind::housekeeping);
      event.busLoad = load;
      event.timestamp = timestamp;
      events.emplace_back(std::move(event));
      context.position += 1;
      return true;
    }

    case RecordType::timestamp:
      if (context.left() < 2 || context.left() < length) return false;
      context.current = readLE16(context.bytes, context.position);
      extend(context.current);
      context.position += length;
      return true;

    case RecordType::busEvent: {
      if (context.left() < length) return false;
      if ((number & 0x7F) == 0 && context.left() >= 3) {
        rxErrors_ = context.bytes[context.position + 1];
        txErrors_ = context.bytes[context.position + 2];
      }
      // Counters equal to the last reported pair produce no event; before any were read, both
      // sides are empty and therefore equal.
      if (rxErrors_ != lastReportedRx_ || txErrors_ != lastReportedTx_) {
        lastReportedRx_ = rxErrors_;
        lastReportedTx_ = txErrors_;
        CANStatusEvent event(CANStatusEvent::Kind::errorCounters);
        event.rxErrors = rxErrors_;
        event.txErrors = txErrors_;
        event.timestamp = timestamp;
        events.emplace_back(std::move(event));
      }
      context.position += length;
      return true;
    }

    case RecordType::error: {
      if (context.left() < length) return false;
      CANBusState state = CANBusState::active;
      if ((number & 0x10) != 0) {
        state = CANBusState::busOff;
      } else if ((number & 0x08) != 0) {
        // This bit alone does not tell warning from passive, so the counters remembered from
        // earlier bus events decide: a transmit count of 128 means passive, while unknown counters
        // leave it at warning.
        const bool passive = (txErrors_ && *txErrors_ > 127) || (rxErrors_ && *rxErrors_ >= 128);
        state = passive ? CANBusState::passive : CANBusState::warning;
      } else if ((number & 0x04) != 0) {
        state = CANBusState::warning;
      }
      CANStatusEvent event(CANStatusEvent::Kind::error, state, rxErrors_, txErrors_);
      event.receiveOverrun = (number & 0x02) != 0;
      if ((number & 0x1C) != 0) event.errorKind = CANStatusEvent::ErrorKind::unspecified;
      event.timestamp = timestamp;
      const auto previous = lastBusState_;
      lastBusState_ = state;
      // Any bit of 0x1C sets errorKind, and a state other than active needs one of those bits, so
      // what gets dropped here is a repeated active record without an overrun.
      const bool unchanged = previous && *previous == state && !event.receiveOverrun && !event.errorKind;
      if (!unchanged) events.emplace_back(std::move(event));
      context.position += length;
      return true;
    }
  }
  return true;
}

}  // namespace PCANUSB
