#pragma once
// The error of the socket protocol's reader and frame decoder, and the error of its writer.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace PellixProtocol {

// Raised by every read of the socket protocol: a message body that cannot be decoded, or a
// frame that announces more than the decoder accepts. It is a value (copyable, comparable) and
// is thrown as it stands.
class PellixProtocolError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    unknownTag,            // payload: the offending byte
    badVersion,            // payload: a 16-bit wire version (never raised by the codec)
    unknownDiscriminator,  // payload: the offending byte
    truncated,             // no payload
    invalidString,         // no payload
  };

  static PellixProtocolError unknownTag(std::uint8_t byte) { return {Kind::unknownTag, byte}; }
  static PellixProtocolError badVersion(std::uint16_t wire) { return {Kind::badVersion, wire}; }
  static PellixProtocolError unknownDiscriminator(std::uint8_t byte) {
    return {Kind::unknownDiscriminator, byte};
  }
  static PellixProtocolError truncated() { return {Kind::truncated, 0}; }
  static PellixProtocolError invalidString() { return {Kind::invalidString, 0}; }

  Kind kind() const noexcept { return kind_; }
  // The offending byte of unknownTag and unknownDiscriminator, 0 otherwise.
  std::uint8_t byte() const noexcept {
    return kind_ == Kind::unknownTag || kind_ == Kind::unknownDiscriminator
               ? static_cast<std::uint8_t>(payload_)
               : 0;
  }
  // The wire version of badVersion, 0 otherwise.
  std::uint16_t version() const noexcept { return kind_ == Kind::badVersion ? payload_ : 0; }

  // A short English description, e.g. "unknown tag 0x12".
  std::string description() const;
  const char* what() const noexcept override;

  friend bool operator==(const PellixProtocolError& a, const PellixProtocolError& b) noexcept {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  PellixProtocolError(Kind kind, std::uint16_t payload) : kind_(kind), payload_(payload) {}
  Kind kind_;
  std::uint16_t payload_;
};

// Raised by the writer when a value does not fit its field on the wire (a string over 65535
// bytes or not valid UTF-8, a list over 65535 entries, a port outside 0...65535, a bit rate,
// bit-timing value or error counter outside 32 bits). It is raised before any byte of the
// message is written, so nothing is ever truncated silently.
class PellixEncodingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace PellixProtocol
