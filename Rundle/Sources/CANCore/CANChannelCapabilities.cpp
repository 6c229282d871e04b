/*
 * Turns capability values into text: fixed names for the filter kinds, and a bracketed list of
 * only those traits that differ from the defaults.
 */
#include "CANCore/CANChannelCapabilities.h"

namespace CANCore {

std::string_view caseName(CANFilterSupport support) noexcept {
  switch (support) {
    case CANFilterSupport::unsupported: return "unsupported";
    case CANFilterSupport::software: return "software";
    case CANFilterSupport::hardwareOffload: return "hardwareOffload";
  }
  return "unsupported";
}

std::string CANChannelCapabilities::summary() const {
  std::string parts;
  auto add = [&](std::string_view part) {
    // The separator goes in only before a further part, so CAN FD alone gives "[CAN FD]".
    if (!parts.empty()) parts += ", ";
    parts += part;
  };
  if (supportsCANFD) add("CAN FD");
  if (!bitrateIsConfigurable) add("bit rate fixed by device config");
  if (parts.empty()) return {};
  return "[" + parts + "]";
}

}  // namespace CANCore
