/*
 * Gives driver errors their message, equality and names, and wraps them in an exception. The kind
 * selects an English key, which is looked up in the current language and filled with the payload
 * belonging to that kind. Equality follows the same split of kinds into payloads, so a new kind
 * has to be entered in the key, message, equality and name switches alike.
 */
#include "CANCore/CANError.h"

#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"

namespace CANCore {

// The placeholders must agree in number, order and type with the arguments description passes for
// the kind.
std::string_view CANError::englishKey(Kind kind) noexcept {
  switch (kind) {
    case Kind::deviceNotFound: return "No CAN device found.";
    case Kind::deviceInUse: return "Device is already in use by another process.";
    case Kind::openFailed: return "Failed to open device (0x%08X).";
    case Kind::permissionDenied: return "Permission error: %@.";
    case Kind::interfaceUnavailable: return "Interface unavailable: %@.";
    case Kind::transferFailed: return "Transfer failed (0x%08X).";
    case Kind::timedOut: return "Transfer timed out.";
    case Kind::protocolError: return "Protocol error: %@.";
    case Kind::invalidFrame: return "Invalid CAN frame: %@.";
    case Kind::notSupported: return "Not supported: %@.";
    case Kind::bitrateNotSupported: return "Bit rate %@ is not supported: %@.";
    case Kind::modeNotSupported: return "Bus mode %@ is not supported: %@.";
    case Kind::disconnected: return "Device disconnected.";
    case Kind::unsupportedPlatform: return "Unsupported platform.";
  }
  return "No CAN device found.";
}

namespace {

/// A text that ends with the reason and a full stop of its own, for a reason that has one already
/// (a sentence such as "This adapter can’t run at that bit rate."): one full stop.
std::string endingOnce(std::string text, const std::string& reason) {
  // A reason "No adapter." in "Not supported: %@." would end in two full stops, and one is
  // dropped. The text is tested too, because a translation need not end with the reason and a full
  // stop.
  if (!reason.empty() && reason.back() == '.' && text.size() >= 2 && text.ends_with(".."))
    text.pop_back();
  return text;
}

}  // namespace

std::string CANError::description() const {
  const std::string_view key = englishKey(kind);
  switch (kind) {
    case Kind::openFailed:
    case Kind::transferFailed:
      // The cast gives %08X the unsigned value it expects: code -1 shows as 0xFFFFFFFF.
      return Localization::format(Strings::domain, key, static_cast<std::uint32_t>(code));
    case Kind::permissionDenied:
    case Kind::interfaceUnavailable:
    case Kind::protocolError:
    case Kind::invalidFrame:
    case Kind::notSupported:
      return endingOnce(Localization::format(Strings::domain, key, reason), reason);
    case Kind::bitrateNotSupported:
      return endingOnce(Localization::format(Strings::domain, key, bitrate.description(), reason), reason);
    case Kind::modeNotSupported:
      return endingOnce(Localization::format(Strings::domain, key, std::string(CANCore::description(mode)), reason),
                        reason);
    // The remaining kinds have no placeholder in their key, so the text is looked up without
    // arguments.
    default:
      return Localization::text(Strings::domain, key);
  }
}

// Fields outside the kind's payload are ignored: two timedOut errors are equal even if their codes
// differ.
bool operator==(const CANError& a, const CANError& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case CANError::Kind::openFailed:
    case CANError::Kind::transferFailed:
      return a.code == b.code;
    case CANError::Kind::permissionDenied:
    case CANError::Kind::interfaceUnavailable:
    case CANError::Kind::protocolError:
    case CANError::Kind::invalidFrame:
    case CANError::Kind::notSupported:
      return a.reason == b.reason;
    case CANError::Kind::bitrateNotSupported:
      return a.bitrate == b.bitrate && a.reason == b.reason;
    case CANError::Kind::modeNotSupported:
      return a.mode == b.mode && a.reason == b.reason;
    default:
      return true;
  }
}

// Untranslated names spelled like the enumerators, independent of the current language.
std::string_view caseName(CANError::Kind kind) noexcept {
  switch (kind) {
    case CANError::Kind::deviceNotFound: return "deviceNotFound";
    case CANError::Kind::deviceInUse: return "deviceInUse";
    case CANError::Kind::openFailed: return "openFailed";
    case CANError::Kind::permissionDenied: return "permissionDenied";
    case CANError::Kind::interfaceUnavailable: return "interfaceUnavailable";
    case CANError::Kind::transferFailed: return "transferFailed";
    case CANError::Kind::timedOut: return "timedOut";
    case CANError::Kind::protocolError: return "protocolError";
    case CANError::Kind::invalidFrame: return "invalidFrame";
    case CANError::Kind::notSupported: return "notSupported";
    case CANError::Kind::bitrateNotSupported: return "bitrateNotSupported";
    case CANError::Kind::modeNotSupported: return "modeNotSupported";
    case CANError::Kind::disconnected: return "disconnected";
    case CANError::Kind::unsupportedPlatform: return "unsupportedPlatform";
  }
  return "deviceNotFound";
}

// The message is built once and stored, because what() hands out a pointer into it and may not
// throw. It therefore keeps the language in force at construction.
CANException::CANException(CANError error) : error_(std::move(error)) {
  try {
    // Reads the member, since the parameter has been moved from. Building the text can throw, for
    // instance when memory runs out; the short fixed text then stands in and the error value
    // itself is still carried.
    message_ = error_.description();
  } catch (...) {
    message_ = "CAN error";
  }
}

}  // namespace CANCore
