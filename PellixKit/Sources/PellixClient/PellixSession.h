#pragma once
// The broker session a client connection joined.

#include <cstdint>

#include "PellixProtocol/Payloads.h"

namespace PellixClient {

struct PellixSession {
  std::uint64_t id = 0;                         ///< the broker run's identifier; 0 = unknown
  double start = PellixProtocol::distantPast;  ///< when the session began, seconds since 1970

  bool isKnown() const noexcept { return id != 0; }
  /// `start` plus a shared timestamp (microseconds since the session start), in seconds since 1970.
  double date(std::uint64_t sharedTime) const noexcept {
    return start + static_cast<double>(sharedTime) / 1'000'000.0;
  }

  friend bool operator==(const PellixSession&, const PellixSession&) = default;
};

}  // namespace PellixClient
