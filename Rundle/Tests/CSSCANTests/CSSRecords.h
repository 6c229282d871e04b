#pragma once

#include <cstdint>
#include <vector>

#include "CSSCAN/Protocol/CSSCANProtocol.h"

namespace CSSTesting {

using Bytes = std::vector<std::uint8_t>;

/// The body of a received record: type, seconds, milliseconds, identifier word, length code, data.
inline Bytes receivedBody(std::uint8_t type, std::uint32_t seconds, std::uint16_t millis, std::uint32_t word,
                          std::uint8_t code, const Bytes& data = {}) {
  Bytes body{type,
             static_cast<std::uint8_t>(seconds >> 24),
             static_cast<std::uint8_t>(seconds >> 16),
             static_cast<std::uint8_t>(seconds >> 8),
             static_cast<std::uint8_t>(seconds),
             static_cast<std::uint8_t>(millis >> 8),
             static_cast<std::uint8_t>(millis),
             static_cast<std::uint8_t>(word >> 24),
             static_cast<std::uint8_t>(word >> 16),
             static_cast<std::uint8_t>(word >> 8),
             static_cast<std::uint8_t>(word),
             code};
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

/// Appends the CRC (high byte first), or a wrong one.
inline Bytes withCRC(Bytes body, bool corrupt = false) {
  std::uint16_t crc = CSSCAN::CSSCANProtocol::checksum(body);
  if (corrupt) crc ^= 0x0101;
  body.push_back(static_cast<std::uint8_t>(crc >> 8));
  body.push_back(static_cast<std::uint8_t>(crc));
  return body;
}

/// Escapes 0x7D and 0x7E; no flags.
inline Bytes stuffed(const Bytes& record) {
  Bytes out;
  for (const std::uint8_t byte : record) {
    if (byte == 0x7D || byte == 0x7E) {
      out.push_back(0x7D);
      out.push_back(static_cast<std::uint8_t>(byte ^ 0x20));
    } else {
      out.push_back(byte);
    }
  }
  return out;
}

/// A whole record on the wire: flag, stuffed body and CRC, flag.
inline Bytes framed(const Bytes& body) {
  Bytes out{0x7E};
  const Bytes inner = stuffed(withCRC(body));
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back(0x7E);
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace CSSTesting
