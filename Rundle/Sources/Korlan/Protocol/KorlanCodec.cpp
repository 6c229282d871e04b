/*
 * Converts frames to transmit messages and the received byte stream to frames and status events.
 * The encoder keeps no state and checks a frame before it builds anything. The decoder keeps two
 * things between calls: the bytes of an unfinished message and the last bus state, which lets it
 * drop repeated status reports. Each call appends the new bytes, scans from the front and erases
 * what it has consumed.
 */
#include "Korlan/Protocol/KorlanCodec.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "CANCore/CANError.h"
#include "Korlan/Protocol/KorlanProtocol.h"

namespace Korlan {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;

namespace {

std::string lowerHex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

constexpr std::uint64_t millisecondsToMicros(std::uint32_t milliseconds) noexcept {
  return static_cast<std::uint64_t>(milliseconds) * 1000;  // at most 4294967295000: no overflow
}

}  // namespace

std::vector<std::uint8_t> KorlanEncoder::encode(const CANFrame& frame) {
  if (frame.isFD) throw CANException(CANError::notSupported("Korlan USB2CAN cannot transmit CAN FD frames"));
  const std::uint32_t limit = frame.isExtended ? 0x1FFFFFFF : 0x7FF;
  if (frame.id > limit) {
    throw CANException(CANError::invalidFrame("id 0x" + lowerHex(frame.id) + " out of range for " +
                                              (frame.isExtended ? "29-bit" : "11-bit") + " identifier"));
  }
  // This limit also protects the layout: eight bytes copied from offset 7 end at byte 14, just
  // before the end marker.
  if (frame.data.size() > 8) {
    throw CANException(CANError::invalidFrame("payload " + std::to_string(frame.data.size()) + " bytes exceeds 8"));
  }
  std::vector<std::uint8_t> out(KorlanProtocol::transmitSize, 0);
  out[0] = KorlanProtocol::messageStart;
  out[1] = static_cast<std::uint8_t>((frame.isRemote ? KorlanProtocol::flagRemote : 0) |
                                     (frame.isExtended ? KorlanProtocol::flagExtended : 0));
  // Identifier 0x123 becomes 00 00 01 23 in bytes 2 to 5.
  KorlanProtocol::writeBE32(out, 2, frame.id);
  out[6] = static_cast<std::uint8_t>(frame.length());
  // A remote frame sends its length but no data; its payload bytes stay zero.
  if (!frame.isRemote) std::copy(frame.data.begin(), frame.data.end(), out.begin() + 7);
  out[15] = KorlanProtocol::messageEnd;
  return out;
}

std::vector<CANCore::CANEvent> KorlanDecoder::decode(std::span<const std::uint8_t> data) {
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  std::vector<CANCore::CANEvent> events;
  // This view is valid only while buffer_ is not resized, so the erase waits until the scan is
  // over.
  const std::span<const std::uint8_t> bytes(buffer_);
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != KorlanProtocol::messageStart) {
      ++i;
      continue;
    }
    // With 30 bytes buffered and a message at the front, the first 21 are decoded and the other 9
    // stay until at least 12 more arrive.
    if (bytes.size() - i < KorlanProtocol::receiveSize) break;  // the rest comes with the next read
    const auto message = bytes.subspan(i, KorlanProtocol::receiveSize);
    if (message[20] != KorlanProtocol::messageEnd) {
      ++i;  // not a message after all: look for the next start marker inside it
      continue;
    }
    const std::uint8_t flags = message[2];
    // Either the type byte or the error flag marks a status message. It is consumed whole even
    // when parseError reports nothing.
    if (message[1] == KorlanProtocol::typeStatus || (flags & KorlanProtocol::flagError) != 0) {
      if (auto status = parseError(message)) events.emplace_back(std::move(*status));
    } else {
      events.emplace_back(parseFrame(message, flags));
    }
    // Skipping the whole message keeps a 0x55 inside its payload from being taken for a start
    // marker.
    i += KorlanProtocol::receiveSize;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
  return events;
}

CANFrame KorlanDecoder::parseFrame(std::span<const std::uint8_t> message, std::uint8_t flags) {
  CANFrame frame;
  frame.isExtended = (flags & KorlanProtocol::flagExtended) != 0;
  frame.isRemote = (flags & KorlanProtocol::flagRemote) != 0;
  // A standard frame carries 11 identifier bits; anything above them is not part of its identifier.
  frame.id = KorlanProtocol::readBE32(message, 3) & (frame.isExtended ? 0x1FFFFFFFu : 0x7FFu);
  if (!frame.isRemote) {
    // The length byte comes from the wire, so it is capped: a value of 15 yields 8 bytes, which
    // keeps the timestamp in bytes 16 to 19 out of the data.
    const std::size_t length = std::min<std::size_t>(message[7], 8);
    frame.data.assign(message.subspan(8, length));
  }
  frame.timestamp = millisecondsToMicros(KorlanProtocol::readBE32(message, 16));
  return frame;
}

std::optional<CANStatusEvent> KorlanDecoder::parseError(std::span<const std::uint8_t> message) {
  const std::uint8_t code = message[8];
  CANBusState state = CANBusState::active;
  switch (code) {
    case 2: state = CANBusState::warning; break;
    case 3: state = CANBusState::passive; break;
    case 4: state = CANBusState::busOff; break;
    default: state = CANBusState::active; break;
  }
  const bool overrun = code == 1;
  const std::optional<CANBusState> previous = lastBusState_;
  lastBusState_ = state;
  // Only a change of state or an overrun is reported; new error counters alone are not. Codes 2,
  // 2, 0 on a new decoder give a warning event, nothing, then an active event. The first status
  // always passes, because previous is still empty.
  if (!overrun && previous == state) return std::nullopt;

  CANStatusEvent event;
  event.kind = CANStatusEvent::Kind::error;
  event.busState = state;
  event.rxErrors = message[11];
  event.txErrors = message[10];
  event.receiveOverrun = overrun;
  event.timestamp = millisecondsToMicros(KorlanProtocol::readBE32(message, 16));
  return event;
}

}  // namespace Korlan
