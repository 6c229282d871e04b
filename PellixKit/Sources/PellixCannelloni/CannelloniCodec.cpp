/*
 * Translates CAN frames to bytes and back for both transports. The encoders append frames back to
 * back, and the datagram forms then put a header with sequence number and frame count in front.
 * All decoding goes through decodeFrame, which reads one frame and moves the caller's position
 * past it: decodeDatagram repeats it as often as the header says, while the stream decoder runs it
 * on buffered bytes and takes a truncated result as a sign to wait for more. Only the stream
 * decoder keeps state between calls.
 */
#include "PellixCannelloni/CannelloniCodec.h"

#include <algorithm>
#include <stdexcept>

namespace PellixCannelloni {

using CANCore::CANEvent;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;

CannelloniDecodeError::CannelloniDecodeError(Kind kind, std::string reason)
    : kind_(kind), reason_(std::move(reason)) {
  // Reads the member, since the parameter has been moved from. Building the text here lets what()
  // hand out a pointer without allocating.
  text_ = kind_ == Kind::truncated ? std::string("truncated") : "invalid: " + reason_;
}

CannelloniDecodeError CannelloniDecodeError::invalid(std::string reason) {
  return CannelloniDecodeError(Kind::invalid, std::move(reason));
}

CannelloniDecodeError CannelloniDecodeError::truncated() { return CannelloniDecodeError(Kind::truncated, {}); }

namespace {

void appendWord(CannelloniCodec::Bytes& out, std::uint32_t word) {
  out.push_back(static_cast<std::uint8_t>(word >> 24));
  out.push_back(static_cast<std::uint8_t>(word >> 16));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word));
}

// Doubles as the upper bound for received CAN FD lengths: seven bits can say up to 127, but 9 or
// 65 is not in the table, while 12 is.
bool isFDLength(std::size_t n) {
  return std::find(CANFrame::fdDataLengths.begin(), CANFrame::fdDataLengths.end(), static_cast<int>(n)) !=
         CANFrame::fdDataLengths.end();
}

}  // namespace

void CannelloniCodec::encodeFrame(const CANFrame& frame, Bytes& out) {
  // Masking keeps stray high identifier bits from being read as flags. A remote frame with
  // standard identifier 0x123 becomes 40 00 01 23, followed by the length byte 0.
  std::uint32_t word = frame.isExtended ? ((frame.id & 0x1FFFFFFFu) | extendedFlag) : (frame.id & 0x7FFu);
  if (frame.isRemote) word |= remoteFlag;
  appendWord(out, word);
  // A remote frame ends after a zero length byte, even when isFD or data is set, so neither
  // survives encoding.
  if (frame.isRemote) {
    out.push_back(0);
    return;
  }
  auto data = frame.data.span();
  if (frame.isFD) {
    // The cut to 64 must come before the padding, because fdPadded leaves longer data unchanged.
    // Nine data bytes are padded to 12 and announced as 0x8C.
    auto padded = fdPadded(data.first(std::min(data.size(), maxDataLength)));
    out.push_back(static_cast<std::uint8_t>(padded.size() | fdLengthFlag));
    std::uint8_t flags = fdFlagMark;
    if (frame.bitrateSwitch) flags |= fdFlagBitrateSwitch;
    if (frame.errorStateIndicator) flags |= fdFlagErrorStateIndicator;
    out.push_back(flags);
    out.insert(out.end(), padded.begin(), padded.end());
  } else {
    auto n = std::min<std::size_t>(data.size(), 8);
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

CannelloniCodec::Bytes CannelloniCodec::encodeFrame(const CANFrame& frame) {
  Bytes out;
  out.reserve(maxFrameSize);
  encodeFrame(frame, out);
  return out;
}

CannelloniCodec::Bytes CannelloniCodec::fdPadded(std::span<const std::uint8_t> data) {
  Bytes out(data.begin(), data.end());
  // Relies on the table being in ascending order, so that the first length that fits is also the
  // smallest.
  for (int length : CANFrame::fdDataLengths) {
    if (static_cast<std::size_t>(length) >= data.size()) {
      out.resize(static_cast<std::size_t>(length), 0);
      break;
    }
  }
  return out;
}

CannelloniCodec::Packed CannelloniCodec::encodeFrames(std::span<const CANFrame> frames, std::size_t maxBytes) {
  Packed packed;
  if (frames.empty()) return packed;
  packed.bytes.reserve(std::min(frames.size() * 16, std::max<std::size_t>(maxBytes, maxFrameSize)));
  encodeFrame(frames[0], packed.bytes);
  packed.frameCount = 1;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    // The size of a frame is known only once it is encoded, so each one is appended on trial and
    // cut off again if it passes the limit. With 1467 bytes available, 112 classic frames of 13
    // bytes fit (1456); the next would make 1469.
    auto before = packed.bytes.size();
    encodeFrame(frames[i], packed.bytes);
    if (packed.bytes.size() > maxBytes) {
      packed.bytes.resize(before);
      break;
    }
    packed.frameCount = i + 1;
  }
  return packed;
}

namespace {

// The count goes out high byte first, so 300 frames give 01 2C. Both callers keep it within 65535,
// as the casts would drop higher bits.
CannelloniCodec::Bytes datagramWith(const CannelloniCodec::Packed& frames, std::uint8_t sequence) {
  CannelloniCodec::Bytes out;
  out.reserve(CannelloniCodec::datagramHeaderSize + frames.bytes.size());
  out.push_back(CannelloniCodec::frameVersion);
  out.push_back(0);  // op code DATA
  out.push_back(sequence);
  out.push_back(static_cast<std::uint8_t>(frames.frameCount >> 8));
  out.push_back(static_cast<std::uint8_t>(frames.frameCount));
  out.insert(out.end(), frames.bytes.begin(), frames.bytes.end());
  return out;
}

}  // namespace

CannelloniCodec::Packed CannelloniCodec::encodeDatagram(std::span<const CANFrame> frames, std::uint8_t sequence,
                                                        std::size_t maxBytes) {
  // The guard prevents unsigned wrap-around for a maxBytes below the header size. A limit of 0
  // still lets the first frame through, so the result can exceed maxBytes; no frames at all give a
  // bare header with count 0.
  auto limit = maxBytes > datagramHeaderSize ? maxBytes - datagramHeaderSize : 0;
  // The count field holds at most 65535 frames; more never fit a limited datagram anyway.
  auto packed = encodeFrames(frames.first(std::min(frames.size(), maxDatagramFrames)), limit);
  auto count = packed.frameCount;
  return Packed{datagramWith(packed, sequence), count};
}

CannelloniCodec::Bytes CannelloniCodec::encodeDatagram(std::span<const CANFrame> frames, std::uint8_t sequence) {
  if (frames.size() > maxDatagramFrames) {
    throw std::length_error("a cannelloni datagram holds at most 65535 frames");
  }
  Packed packed;
  packed.bytes.reserve(frames.size() * 16);
  for (const auto& frame : frames) encodeFrame(frame, packed.bytes);
  packed.frameCount = frames.size();
  return datagramWith(packed, sequence);
}

// Works on a copy of the position and stores it only after every length check has passed, so a
// throw leaves the caller's position where it was.
CANEvent CannelloniCodec::decodeFrame(std::span<const std::uint8_t> bytes, std::size_t& position) {
  std::size_t p = position;
  // Testing p first keeps the subtraction from wrapping; five bytes are the identifier word and
  // the length byte.
  if (p > bytes.size() || bytes.size() - p < 5) throw CannelloniDecodeError::truncated();
  std::uint32_t word = (std::uint32_t{bytes[p]} << 24) | (std::uint32_t{bytes[p + 1]} << 16) |
                       (std::uint32_t{bytes[p + 2]} << 8) | std::uint32_t{bytes[p + 3]};
  std::uint8_t lengthByte = bytes[p + 4];
  std::size_t n = lengthByte & 0x7F;
  bool isFD = (lengthByte & fdLengthFlag) != 0;
  bool isRemote = (word & remoteFlag) != 0;
  std::uint8_t fdFlags = 0;
  std::size_t dataStart;
  std::size_t dataLength = 0;
  if (isFD) {
    if (bytes.size() - p < 6) throw CannelloniDecodeError::truncated();
    fdFlags = bytes[p + 5];
    dataStart = p + 6;
    // For a remote frame the length is neither checked nor followed by data, here and in the
    // classic branch.
    if (!isRemote) {
      if (!isFDLength(n)) throw CannelloniDecodeError::invalid(std::to_string(n) + " is not a CAN FD length");
      dataLength = n;
    }
  } else {
    dataStart = p + 5;
    if (!isRemote) {
      if (n > 8) throw CannelloniDecodeError::invalid("classic frame length " + std::to_string(n) + " > 8");
      dataLength = n;
    }
  }
  // Cannot wrap, as the checks above ensure that dataStart lies within the bytes.
  if (bytes.size() - dataStart < dataLength) throw CannelloniDecodeError::truncated();
  auto data = bytes.subspan(dataStart, dataLength);
  position = dataStart + dataLength;

  // Tested after the position has moved, so an error frame is consumed like any other.
  if (word & errorFlag) return decodeErrorFrame(word, data);

  CANFrame frame;
  frame.isExtended = (word & extendedFlag) != 0;
  frame.id = frame.isExtended ? (word & 0x1FFFFFFFu) : (word & 0x7FFu);
  frame.isRemote = isRemote;
  frame.isFD = isFD;
  frame.bitrateSwitch = isFD && (fdFlags & fdFlagBitrateSwitch) != 0;
  frame.errorStateIndicator = isFD && (fdFlags & fdFlagErrorStateIndicator) != 0;
  frame.data.assign(data);
  return frame;
}

CANStatusEvent CannelloniCodec::decodeErrorFrame(std::uint32_t canID, std::span<const std::uint8_t> data) {
  constexpr std::uint32_t controllerProblem = 0x004;
  constexpr std::uint32_t busOff = 0x040;
  constexpr std::uint32_t countersPresent = 0x200;
  // The controller status byte counts only if its class bit is set and the data reaches it;
  // otherwise 0 makes the tests on it below fail.
  std::uint8_t c = ((canID & controllerProblem) && data.size() >= 2) ? data[1] : 0;
  CANStatusEvent event;
  event.kind = CANStatusEvent::Kind::error;
  // The most severe state wins: a status byte of 0x24 matches both the passive and the warning
  // mask and is reported as passive, unless the bus-off bit is set.
  if (canID & busOff) {
    event.busState = CANCore::CANBusState::busOff;
  } else if (c & 0x30) {
    event.busState = CANCore::CANBusState::passive;
  } else if (c & 0x0C) {
    event.busState = CANCore::CANBusState::warning;
  } else if (c & 0x40) {
    event.busState = CANCore::CANBusState::active;
  }
  if (canID & (controllerProblem | countersPresent)) {
    // Counters that the data is too short to hold are reported as 0; without either class bit the
    // fields keep their defaults.
    event.txErrors = data.size() >= 7 ? data[6] : 0;
    event.rxErrors = data.size() >= 8 ? data[7] : 0;
  }
  event.receiveOverrun = (c & 0x03) != 0;
  return event;
}

std::vector<CANEvent> CannelloniCodec::decodeDatagram(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < datagramHeaderSize) throw CannelloniDecodeError::truncated();
  if (datagram[0] != frameVersion) {
    throw CannelloniDecodeError::invalid("frame version " + std::to_string(datagram[0]) + " != " +
                                         std::to_string(frameVersion));
  }
  if (datagram[1] != 0) {
    throw CannelloniDecodeError::invalid("op_code " + std::to_string(datagram[1]) + " is not DATA");
  }
  std::size_t count = (std::size_t{datagram[3]} << 8) | datagram[4];
  std::vector<CANEvent> events;
  // The count is only the sender's claim, so at most 64 entries are reserved before frames are
  // actually decoded.
  events.reserve(std::min<std::size_t>(count, 64));
  std::size_t position = datagramHeaderSize;
  // A count higher than the frames present ends in a truncated error and discards the events so
  // far; bytes after the last counted frame are ignored.
  for (std::size_t i = 0; i < count; ++i) events.push_back(decodeFrame(datagram, position));
  return events;
}

void CannelloniStreamDecoder::append(std::span<const std::uint8_t> bytes) {
  // Decoded bytes are dropped only once they make up at least half of the buffer, which avoids
  // moving the rest on every append: with 200 bytes buffered, that is from head_ 100 on.
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<CANEvent> CannelloniStreamDecoder::next() {
  auto pending = buffer();
  if (pending.empty()) return std::nullopt;
  std::size_t position = 0;
  try {
    auto event = CannelloniCodec::decodeFrame(pending, position);
    // The position counts from the start of the pending bytes, not of buffer_, so it is added to
    // head_.
    head_ += position;
    if (head_ == buffer_.size()) {
      buffer_.clear();
      head_ = 0;
    }
    return event;
  } catch (const CannelloniDecodeError& error) {
    if (error.kind() != CannelloniDecodeError::Kind::truncated) throw;
    // A frame needs at most 70 bytes, so more than that must never count as merely incomplete;
    // otherwise the buffer could grow without end.
    if (pending.size() > CannelloniCodec::maxFrameSize) {
      throw CannelloniDecodeError::invalid("no frame in " + std::to_string(pending.size()) + " buffered bytes");
    }
    // Keep only the partial frame so a drained decoder holds at most one frame's bytes.
    if (head_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return std::nullopt;
  }
}

}  // namespace PellixCannelloni
