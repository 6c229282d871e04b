/*
 * Converts between command-line text and CAN values: parseFrame() reads an "id#data" text into a
 * frame, and describe() writes a status event as a line. Parsing is strict, and any malformed part
 * rejects the whole text. Both the identifier and the data bytes go through parseHex(), which
 * enforces the limit its caller passes.
 */
#include "PellixCLI/FrameSyntax.h"

#include <cstdint>
#include <vector>

namespace PellixCLI {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number no larger than `max`: an optional "+" or "-" sign, then at least
// one digit; a "-" is accepted only in front of a zero value.
std::optional<std::uint64_t> parseHex(std::string_view text, std::uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    // Tests before multiplying, so the value cannot pass max or wrap. With max 0xFF, "FF" passes
    // because 15 is not above (255 - 15) / 16 = 15; in "100" the last digit meets value 16 against
    // a limit of 15 and is refused.
    if (value > (max - static_cast<std::uint64_t>(digit)) / 16) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::string_view busStateName(CANCore::CANBusState state) {
  switch (state) {
    case CANCore::CANBusState::active: return "error-active";
    case CANCore::CANBusState::warning: return "error-warning";
    case CANCore::CANBusState::passive: return "error-passive";
    case CANCore::CANBusState::busOff: return "bus-off";
  }
  // Reached only for a value outside the named states; the switch has no default, so a compiler
  // can warn when a state is added.
  return "";
}

}  // namespace

std::optional<CANCore::CANFrame> parseFrame(std::string_view text) {
  std::string_view idPart = text;
  std::optional<std::string_view> dataPart;
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    idPart = text.substr(0, hash);
    dataPart = text.substr(hash + 1);
  }

  bool forcedExtended = false;
  if (!idPart.empty() && (idPart.front() == 'x' || idPart.front() == 'X')) {
    forcedExtended = true;
    idPart.remove_prefix(1);
  }
  // The 32-bit limit makes the narrowing cast at the end lossless.
  const auto id = parseHex(idPart, 0xFFFFFFFFu);
  if (!id) return std::nullopt;
  // "123" is a standard identifier, "x123" the same number as an extended one, and "800" is
  // extended because it no longer fits 11 bits.
  const bool extended = forcedExtended || *id >= 0x800;
  if (extended && *id >= 0x20000000) return std::nullopt;

  bool remote = false;
  std::vector<std::uint8_t> bytes;
  if (dataPart) {
    if (*dataPart == "R" || *dataPart == "r") {
      remote = true;
    } else {
      // Each byte needs two characters, so "123#ABC" is refused. An empty data part, as in "123#",
      // passes and gives no bytes.
      if (dataPart->size() % 2 != 0) return std::nullopt;
      bytes.reserve(dataPart->size() / 2);
      for (std::size_t i = 0; i < dataPart->size(); i += 2) {
        const auto byte = parseHex(dataPart->substr(i, 2), 0xFF);
        if (!byte) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*byte));
      }
    }
  }
  return CANCore::CANFrame(static_cast<std::uint32_t>(*id), extended, remote, false, false, false,
                           CANCore::CANPayload(bytes));
}

std::string describe(const CANCore::CANStatusEvent& event) {
  std::vector<std::string> parts;
  if (event.busState) parts.emplace_back(busStateName(*event.busState));
  // The counters are shown only as a pair; one alone is left out.
  if (event.rxErrors && event.txErrors)
    parts.push_back("rx " + std::to_string(*event.rxErrors) + " tx " + std::to_string(*event.txErrors));
  if (event.errorKind) parts.emplace_back(CANCore::caseName(*event.errorKind));
  // The event kind is a fallback, named only when neither an overrun nor an earlier part describes
  // the event.
  if (event.receiveOverrun)
    parts.emplace_back("overrun");
  else if (parts.empty())
    parts.emplace_back(CANCore::caseName(event.kind));

  std::string line = "status: ";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "  ";
    line += parts[i];
  }
  // The notice is inserted as it is, so a caller that prints it to a terminal has to clean it
  // first.
  if (event.notice) line += "\n         note: " + *event.notice;
  return line;
}

}  // namespace PellixCLI
