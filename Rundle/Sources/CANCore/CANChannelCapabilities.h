#pragma once

#include <set>
#include <string>
#include <utility>

#include "CANCore/CANFrame.h"

namespace CANCore {

/// The kind of acceptance filtering a channel offers.
enum class CANFilterSupport { unsupported, software, hardwareOffload };

std::string_view caseName(CANFilterSupport support) noexcept;

/// What a channel can do. The member defaults are the defaults of a channel that says nothing.
struct CANChannelCapabilities {
  bool bitrateIsConfigurable = true;
  bool supportsCANFD = false;
  std::set<CANMode> modes{CANMode::normal};
  CANFilterSupport filtering = CANFilterSupport::unsupported;
  bool reportsStatistics = false;

  CANChannelCapabilities() = default;
  CANChannelCapabilities(bool bitrateIsConfigurable, bool supportsCANFD = false,
                         std::set<CANMode> modes = {CANMode::normal},
                         CANFilterSupport filtering = CANFilterSupport::unsupported, bool reportsStatistics = false)
      : bitrateIsConfigurable(bitrateIsConfigurable),
        supportsCANFD(supportsCANFD),
        modes(std::move(modes)),
        filtering(filtering),
        reportsStatistics(reportsStatistics) {}

  /// "[CAN FD, bit rate fixed by device config]", or "" when nothing is unusual.
  std::string summary() const;

  friend bool operator==(const CANChannelCapabilities&, const CANChannelCapabilities&) = default;
};

}  // namespace CANCore
