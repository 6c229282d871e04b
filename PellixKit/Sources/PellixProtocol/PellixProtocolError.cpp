/*
 * Turns a protocol error into text in two forms: description formats the offending byte or version
 * into a new string, while what returns fixed literals, so it needs no allocation and keeps its
 * noexcept promise.
 */
#include "PellixProtocol/PellixProtocolError.h"

#include <cstdio>

namespace PellixProtocol {

std::string PellixProtocolError::description() const {
  char text[64];
  switch (kind_) {
    case Kind::unknownTag:
      std::snprintf(text, sizeof text, "unknown tag 0x%02X", static_cast<unsigned>(byte()));
      return text;
    case Kind::badVersion:
      // The payload holds the major in the high byte: 0x0208 prints as 2.8.
      std::snprintf(text, sizeof text, "bad protocol version %u.%u", static_cast<unsigned>(payload_ >> 8),
                    static_cast<unsigned>(payload_ & 0xFF));
      return text;
    case Kind::unknownDiscriminator:
      std::snprintf(text, sizeof text, "unknown discriminator 0x%02X", static_cast<unsigned>(byte()));
      return text;
    case Kind::truncated:
      return "truncated message";
    case Kind::invalidString:
      return "string is not valid UTF-8";
  }
  // Reached only when kind_ holds none of the listed values.
  return "protocol error";
}

const char* PellixProtocolError::what() const noexcept {
  switch (kind_) {
    case Kind::unknownTag: return "unknown tag";
    case Kind::badVersion: return "bad protocol version";
    case Kind::unknownDiscriminator: return "unknown discriminator";
    case Kind::truncated: return "truncated message";
    case Kind::invalidString: return "string is not valid UTF-8";
  }
  return "protocol error";
}

}  // namespace PellixProtocol
