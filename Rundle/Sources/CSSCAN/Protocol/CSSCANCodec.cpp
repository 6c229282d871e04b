/*
 * Packs CAN frames into flag-delimited, byte-stuffed records with a checksum, and unpacks the
 * records an adapter sends. On the way out the checksum is computed first and stuffing comes last;
 * the decoder reverses this, splitting at flags, removing the stuffing and then checking the CRC
 * before it reads any field. Transmit records carry no time, so their layout is shorter than that
 * of received ones.
 */
#include "CSSCAN/Protocol/CSSCANCodec.h"

#include <string>

#include "CANCore/CANError.h"
#include "CSSCAN/Protocol/CSSCANProtocol.h"

namespace CSSCAN {

using CANCore::CANError;
using CANCore::CANException;
using P = CSSCANProtocol;

namespace {

constexpr std::size_t headerLength = 12;  // type, seconds, milliseconds, identifier, length code
constexpr std::size_t crcLength = 2;

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint16_t be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The transmit types 0x03, 0x13 and 0x23 are refused here, as is any value not listed.
bool validReceivedType(std::uint8_t type) noexcept {
  switch (type) {
    case 0x01:
    case 0x02:
    case 0x11:
    case 0x12:
    case 0x21:
    case 0x22:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::uint8_t> CSSCANEncoder::encode(const CANCore::CANFrame& frame) {
  if (frame.isFD && frame.isRemote) throw CANException(CANError::invalidFrame("CAN FD has no remote frames"));
  if (frame.isFD && frame.bitrateSwitch) {
    throw CANException(CANError::notSupported(
        "the CSS serial protocol has no bit-rate-switch flag; BRS is set by device configuration"));
  }
  if (frame.id > (frame.isExtended ? 0x1FFFFFFFu : 0x7FFu)) throw CANException(CANError::invalidFrame("id out of range"));
  const int length = static_cast<int>(frame.data.size());
  // Also rejects lengths that have no code, so the cast length needs no separate upper limit.
  const auto code = P::dlc(length, frame.isFD);
  if (!code) {
    throw CANException(CANError::invalidFrame(std::to_string(length) + " bytes is not a valid " +
                                              (frame.isFD ? "CAN FD" : "Classic CAN") + " payload length"));
  }

  std::vector<std::uint8_t> body;
  body.reserve(6 + frame.data.size() + crcLength);
  body.push_back(frame.isRemote ? 0x13 : (frame.isFD ? 0x23 : 0x03));
  const std::uint32_t word = frame.id | (frame.isExtended ? P::extendedBit : 0);
  // Multi-byte fields go out highest byte first, the order be32 and be16 read them in.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(word >> shift));
  body.push_back(*code);
  // A remote frame keeps its length code but carries no data bytes.
  if (!frame.isRemote) body.insert(body.end(), frame.data.begin(), frame.data.end());
  // Covers type through data in unstuffed form; the CRC bytes are added afterwards and are stuffed
  // like the rest.
  const std::uint16_t crc = P::checksum(body);
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  body.push_back(static_cast<std::uint8_t>(crc & 0xFF));

  std::vector<std::uint8_t> out;
  // Worst case, with every byte escaped: a 64-byte CAN FD frame has a 72-byte body and needs at
  // most 146 bytes.
  out.reserve(2 + body.size() * 2);
  out.push_back(P::flag);
  // No flag value may remain inside the body, since the receiver would take it for the end of the
  // record.
  for (const std::uint8_t byte : body) {
    if (byte == P::flag || byte == P::escape) {
      out.push_back(P::escape);
      out.push_back(static_cast<std::uint8_t>(byte ^ P::escapeXor));
    } else {
      out.push_back(byte);
    }
  }
  out.push_back(P::flag);
  return out;
}

std::vector<CSSCANRecord> CSSCANDecoder::decode(std::span<const std::uint8_t> data) {
  std::vector<CSSCANRecord> records;
  for (const std::uint8_t byte : data) {
    if (byte == P::flag) {
      // A flag both ends one record and opens the next, so an empty buffer just means an opening
      // or repeated flag.
      if (!buffer_.empty()) {
        if (auto record = parse()) records.push_back(std::move(*record));
      }
      buffer_.clear();
      continue;
    }
    // The byte that goes over the limit is dropped with the rest. Collecting then restarts at the
    // next byte, and what follows up to the flag must still pass the checks in parse.
    const bool overLong = buffer_.size() >= P::maxStuffedRecord;
    buffer_.push_back(byte);
    if (overLong) buffer_.clear();
  }
  return records;
}

std::optional<CSSCANRecord> CSSCANDecoder::parse() {
  unstuffed_.clear();
  for (std::size_t i = 0; i < buffer_.size(); ++i) {
    if (buffer_[i] == P::escape) {
      // An escape as the last byte has nothing to restore, so the record is dropped.
      if (i + 1 >= buffer_.size()) return std::nullopt;
      unstuffed_.push_back(static_cast<std::uint8_t>(buffer_[++i] ^ P::escapeXor));
    } else {
      unstuffed_.push_back(buffer_[i]);
    }
  }
  // At least 14 bytes are needed: this keeps the subtraction below from wrapping and the fixed
  // field offsets within the record.
  if (unstuffed_.size() < headerLength + crcLength) return std::nullopt;
  const std::size_t bodyLength = unstuffed_.size() - crcLength;
  const std::uint8_t* record = unstuffed_.data();
  if (be16(record + bodyLength) != P::checksum({record, bodyLength})) return std::nullopt;

  const std::uint8_t type = record[0];
  if (!validReceivedType(type)) return std::nullopt;
  const std::uint64_t seconds = be32(record + 1);
  const std::uint64_t millis = be16(record + 5);
  const std::uint32_t word = be32(record + 7);
  const std::uint8_t code = record[11];
  // Must come before the table lookup, which the code indexes directly.
  if (code > 15) return std::nullopt;
  const bool remote = (type & P::remoteBit) != 0;
  const bool fd = (type & P::fdBit) != 0;
  // Classic codes 9 to 15 are accepted and mean 8 bytes; for CAN FD the table gives the length.
  const std::size_t length = fd ? static_cast<std::size_t>(CANCore::CANFrame::fdDataLengths[code])
                                : std::min<std::size_t>(code, 8);
  CANCore::CANPayload payload;
  if (!remote) {
    // Surplus bytes after the payload are tolerated and ignored; missing ones drop the record.
    if (bodyLength < headerLength + length) return std::nullopt;
    payload.assign(record + headerLength, record + headerLength + length);
  }

  // The mask leaves the 29 identifier bits. Time becomes microseconds: 5 s and 250 ms give
  // 5250000.
  CSSCANRecord result;
  result.frame = CANCore::CANFrame(word & 0x1FFFFFFF, (word & P::extendedBit) != 0, remote, fd, false, false, payload,
                                   (seconds * 1000 + millis) * 1000);
  result.isTransmitEcho = (type & P::kindMask) == P::kindEcho;
  return result;
}

}  // namespace CSSCAN
