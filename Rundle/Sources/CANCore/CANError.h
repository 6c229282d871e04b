#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "CANCore/CANBitrate.h"
#include "CANCore/CANFrame.h"

namespace CANCore {

/// The one error of the driver layer: a copyable value (it also travels on the wire). Build it
/// with the static functions; only the payload of its kind takes part in equality.
struct CANError {
  enum class Kind {
    deviceNotFound,
    deviceInUse,
    openFailed,            ///< code
    permissionDenied,      ///< reason
    interfaceUnavailable,  ///< reason
    transferFailed,        ///< code
    timedOut,
    protocolError,         ///< reason
    invalidFrame,          ///< reason
    notSupported,          ///< reason
    bitrateNotSupported,   ///< bitrate, reason
    modeNotSupported,      ///< mode, reason
    disconnected,
    unsupportedPlatform,
  };

  Kind kind = Kind::deviceNotFound;
  std::int32_t code = 0;  ///< openFailed, transferFailed
  std::string reason;     ///< a short English phrase without a final full stop
  CANBitrate bitrate;     ///< bitrateNotSupported
  CANMode mode = CANMode::normal;  ///< modeNotSupported

  CANError() = default;
  explicit CANError(Kind kind, std::int32_t code = 0, std::string reason = {}, CANBitrate bitrate = {},
                    CANMode mode = CANMode::normal)
      : kind(kind), code(code), reason(std::move(reason)), bitrate(bitrate), mode(mode) {}

  static CANError deviceNotFound() { return CANError{Kind::deviceNotFound}; }
  static CANError deviceInUse() { return CANError{Kind::deviceInUse}; }
  static CANError openFailed(std::int32_t code) { return CANError{Kind::openFailed, code}; }
  static CANError permissionDenied(std::string reason) { return CANError{Kind::permissionDenied, 0, std::move(reason)}; }
  static CANError interfaceUnavailable(std::string reason) {
    return CANError{Kind::interfaceUnavailable, 0, std::move(reason)};
  }
  static CANError transferFailed(std::int32_t code) { return CANError{Kind::transferFailed, code}; }
  static CANError timedOut() { return CANError{Kind::timedOut}; }
  static CANError protocolError(std::string reason) { return CANError{Kind::protocolError, 0, std::move(reason)}; }
  static CANError invalidFrame(std::string reason) { return CANError{Kind::invalidFrame, 0, std::move(reason)}; }
  static CANError notSupported(std::string reason) { return CANError{Kind::notSupported, 0, std::move(reason)}; }
  static CANError bitrateNotSupported(CANBitrate rate, std::string reason) {
    return CANError{Kind::bitrateNotSupported, 0, std::move(reason), rate};
  }
  static CANError modeNotSupported(CANMode mode, std::string reason) {
    return CANError{Kind::modeNotSupported, 0, std::move(reason), CANBitrate{}, mode};
  }
  static CANError disconnected() { return CANError{Kind::disconnected}; }
  static CANError unsupportedPlatform() { return CANError{Kind::unsupportedPlatform}; }

  /// The English message key of a kind, e.g. "Failed to open device (0x%08X).".
  static std::string_view englishKey(Kind kind) noexcept;

  /// The message in the current language ("Transfer timed out.", "Failed to open device
  /// (0x00000001).", "Bit rate 500000 bit/s is not supported: <reason>.").
  std::string description() const;

  /// Same kind and equal payloads of that kind.
  friend bool operator==(const CANError& a, const CANError& b) noexcept;
};

std::string_view caseName(CANError::Kind kind) noexcept;

/// The exception that carries a `CANError`. `what()` is the error's description.
class CANException : public std::exception {
 public:
  explicit CANException(CANError error);
  const CANError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  CANError error_;
  std::string message_;
};

}  // namespace CANCore
