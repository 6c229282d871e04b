/*
 * Converts between CAN frames and the fixed-size host frames of gs_usb. The encoder keeps no state
 * and validates a frame before building any bytes. The decoder gathers incoming bytes, cuts them
 * into records and passes each to parse, which hands error frames to errorFrame and drops unwanted
 * echoes. Its buffer, timestamp clock and last bus state persist between calls, so bytes must be
 * passed in arrival order.
 */
#include "CANable/Protocol/GSUSBCodec.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "CANCore/CANError.h"
#include "CANable/Protocol/GSUSBProtocol.h"

namespace CANable {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;

namespace {

// These flags take the top three bits of the identifier word and leave the low 29 for the
// identifier. An extended remote frame with id 0x123 becomes 0xC0000123.
constexpr std::uint32_t flagExtended = 0x80000000;
constexpr std::uint32_t flagRemote = 0x40000000;
constexpr std::uint32_t flagError = 0x20000000;

std::string upperHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", value);
  return text;
}

}  // namespace

std::vector<std::uint8_t> GSUSBEncoder::encode(const CANFrame& frame, std::uint32_t echoID) {
  if (frame.isFD) throw CANException(CANError::notSupported("CANable cannot transmit CAN FD frames"));
  const std::uint32_t limit = frame.isExtended ? 0x1FFFFFFF : 0x7FF;
  if (frame.id > limit) {
    throw CANException(CANError::invalidFrame("id 0x" + upperHex(frame.id) + " out of range for " +
                                              (frame.isExtended ? "29-bit" : "11-bit") + " identifier"));
  }
  if (frame.data.size() > 8) {
    throw CANException(CANError::invalidFrame("payload " + std::to_string(frame.data.size()) + " bytes exceeds 8"));
  }
  // Zero filling covers bytes 9 to 11 and the unused part of the payload, which are not written
  // below.
  std::vector<std::uint8_t> out(GSUSBProtocol::hostFrameSize, 0);
  GSUSBProtocol::writeLE32(out, 0, echoID);
  std::uint32_t word = frame.id;
  if (frame.isRemote) word |= flagRemote;
  if (frame.isExtended) word |= flagExtended;
  GSUSBProtocol::writeLE32(out, 4, word);
  out[8] = static_cast<std::uint8_t>(frame.length());
  // A remote frame states its length in byte 8 but carries no data, so the payload stays zero.
  if (!frame.isRemote) std::copy(frame.data.begin(), frame.data.end(), out.begin() + 12);
  return out;
}

GSUSBDecoder::GSUSBDecoder(bool hasTimestamp, bool deliverEchoes)
    : frameSize_(hasTimestamp ? GSUSBProtocol::hostFrameSizeWithTimestamp : GSUSBProtocol::hostFrameSize),
      deliverEchoes_(deliverEchoes) {}

// Handles as many whole records as the buffer holds. With 20-byte records, 50 buffered bytes yield
// two records and leave 10 for the next call. The erase waits until after the loop because parse
// reads from a span into buffer_ and offset counts from its start.
std::vector<CANCore::CANEvent> GSUSBDecoder::decode(std::span<const std::uint8_t> data) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  std::vector<CANCore::CANEvent> events;
  std::size_t offset = 0;
  while (buffer_.size() - offset >= frameSize_) {
    if (auto event = parse(std::span<const std::uint8_t>(buffer_).subspan(offset, frameSize_))) {
      events.push_back(std::move(*event));
    }
    offset += frameSize_;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
  return events;
}

std::optional<CANCore::CANEvent> GSUSBDecoder::parse(std::span<const std::uint8_t> record) {
  const std::uint32_t echoID = GSUSBProtocol::readLE32(record, 0);
  const std::uint32_t canID = GSUSBProtocol::readLE32(record, 4);
  std::optional<std::uint64_t> timestamp;
  if (frameSize_ == GSUSBProtocol::hostFrameSizeWithTimestamp) {
    // Done before the error and echo checks, so the clock also sees the timestamps of records that
    // are dropped below.
    timestamp = clock_.extend(GSUSBProtocol::readLE32(record, 20));
  }
  const auto payload = record.subspan(12, 8);
  if ((canID & flagError) != 0) {
    if (auto status = errorFrame(canID, payload, timestamp)) return CANCore::CANEvent(std::move(*status));
    return std::nullopt;
  }
  const bool isEcho = echoID != GSUSBProtocol::echoIDReceived;
  if (isEcho && !deliverEchoes_) return std::nullopt;

  CANFrame frame;
  frame.isExtended = (canID & flagExtended) != 0;
  frame.isRemote = (canID & flagRemote) != 0;
  frame.id = canID & (frame.isExtended ? 0x1FFFFFFFu : 0x7FFu);
  if (!frame.isRemote) {
    // The length byte comes from the device and may exceed 8; the clamp keeps the copy inside the
    // 8-byte payload.
    const std::size_t length = std::min<std::size_t>(record[8], 8);
    frame.data.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
  }
  frame.timestamp = timestamp;
  frame.isTransmit = isEcho;
  return CANCore::CANEvent(std::move(frame));
}

// Derives bus state, direction and error kind from the class bits in the identifier word and from
// the data bytes. The caller must pass at least 8 data bytes, since index 7 is read unchecked.
std::optional<CANStatusEvent> GSUSBDecoder::errorFrame(std::uint32_t canID, std::span<const std::uint8_t> data,
                                                       std::optional<std::uint64_t> timestamp) {
  const std::uint8_t controller = data[1];
  const std::uint8_t protocolType = data[2];
  const std::uint8_t location = data[3];
  const std::uint8_t txErrors = data[6];
  const std::uint8_t rxErrors = data[7];
  const std::uint32_t errorClass = canID;

  CANBusState state = CANBusState::active;
  // Tested from most to least severe, so the worst state wins: a controller byte of 0x14 has a
  // passive and a warning bit set and gives passive.
  if ((errorClass & 0x40) != 0) {
    state = CANBusState::busOff;
  } else if ((controller & (0x10 | 0x20)) != 0) {
    state = CANBusState::passive;
  } else if ((controller & (0x04 | 0x08)) != 0) {
    state = CANBusState::warning;
  }

  enum class Direction { none, receive, transmit };
  // Receive is the default. It becomes none when neither location nor type says anything; bit 0x40
  // is masked out, so a type of 0x40 alone counts as empty.
  Direction direction = Direction::receive;
  if ((errorClass & (0x02 | 0x20)) != 0 || (protocolType & 0x80) != 0) {
    direction = Direction::transmit;
  } else if (location == 0 && (protocolType & ~0x40 & 0xFF) == 0) {
    direction = Direction::none;
  }

  using Kind = CANStatusEvent::ErrorKind;
  // The first match wins, so order matters: location 0x08 with type bit 0x04 is reported as crc,
  // not stuff. If nothing matches, the kind stays empty and the direction is cleared.
  std::optional<Kind> kind;
  if ((errorClass & 0x20) != 0 || location == 0x19 || location == 0x1B) {
    kind = Kind::acknowledgement;
  } else if ((errorClass & 0x02) != 0) {
    kind = Kind::arbitrationLost;
    direction = Direction::transmit;
  } else if (location == 0x08 || location == 0x18) {
    kind = Kind::crc;
  } else if ((protocolType & 0x04) != 0) {
    kind = Kind::stuff;
  } else if ((protocolType & 0x02) != 0) {
    kind = Kind::form;
  } else if ((protocolType & (0x01 | 0x08 | 0x10)) != 0) {
    kind = Kind::bit;
  } else if ((protocolType & ~0x40 & 0xFF) != 0 || (errorClass & 0x80) != 0) {
    kind = Kind::unspecified;
  } else {
    direction = Direction::none;
  }

  // lastBusState_ is empty at first, so the first error frame is reported even when the bus is
  // active. Later ones are dropped if the state is unchanged and there is neither an overflow nor
  // an error kind; a return from passive to active still gets through.
  const std::optional<CANBusState> previous = lastBusState_;
  lastBusState_ = state;
  const bool overflow = (controller & (0x01 | 0x02)) != 0;
  if (!overflow && previous == state && !kind) return std::nullopt;

  CANStatusEvent event;
  event.kind = CANStatusEvent::Kind::error;
  event.busState = state;
  event.rxErrors = rxErrors;
  event.txErrors = txErrors;
  event.receiveOverrun = overflow;
  event.errorKind = kind;
  // Left unset when the direction is unknown, which keeps that case distinct from a receive error.
  if (direction != Direction::none) event.errorOnTransmit = direction == Direction::transmit;
  event.timestamp = timestamp;
  return event;
}

}  // namespace CANable
