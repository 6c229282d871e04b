/*
 * Describes a bit rate as a plain value and supplies named constants for the usual classic and FD
 * rates. The constants serve both as arguments and as the entries of the table that the standard
 * lookup searches.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CANCore {

/// A nominal bit rate with, for CAN FD, a data-phase rate, and optionally the sample points to aim
/// for. `CANBitrate{500000}` is a classic rate.
struct CANBitrate {
  std::int64_t bitsPerSecond = 0;
  // Its presence alone marks the rate as FD, even when it equals the nominal rate.
  std::optional<std::int64_t> dataBitsPerSecond;
  std::optional<double> samplePoint;
  std::optional<double> dataSamplePoint;

  constexpr CANBitrate() = default;
  // Not explicit, so a bare integer converts to a classic rate. Nothing is range-checked here:
  // zero and negative rates are accepted.
  constexpr CANBitrate(std::int64_t bitsPerSecond, std::optional<std::int64_t> dataBitsPerSecond = std::nullopt,
                       std::optional<double> samplePoint = std::nullopt,
                       std::optional<double> dataSamplePoint = std::nullopt)
      : bitsPerSecond(bitsPerSecond),
        dataBitsPerSecond(dataBitsPerSecond),
        samplePoint(samplePoint),
        dataSamplePoint(dataSamplePoint) {}

  // The constants are declared here and defined below the class, because the type is still
  // incomplete inside its own body.
  static const CANBitrate kbps1000;
  static const CANBitrate kbps800;
  static const CANBitrate kbps500;
  static const CANBitrate kbps250;
  static const CANBitrate kbps125;
  static const CANBitrate kbps100;
  static const CANBitrate kbps95;
  static const CANBitrate kbps83;
  static const CANBitrate kbps50;
  static const CANBitrate kbps47;
  static const CANBitrate kbps33;
  static const CANBitrate kbps20;
  static const CANBitrate kbps10;
  static const CANBitrate kbps5;
  static const CANBitrate fd500k2M;
  static const CANBitrate fd1M4M;

  /// The fourteen classic rates, 1000000 down to 5000 bit/s.
  static const std::vector<CANBitrate>& standardRates();
  /// The first standard rate with that nominal rate, or absent.
  static std::optional<CANBitrate> standard(std::int64_t bitsPerSecond);

  bool isFD() const noexcept { return dataBitsPerSecond.has_value(); }
  /// "500000 bit/s"; "500000/2000000 bit/s (FD)".
  std::string description() const;

  // Compares the sample points too, so 500000 with a sample point of 0.875 differs from kbps500,
  // which has none.
  friend bool operator==(const CANBitrate&, const CANBitrate&) = default;
};

// inline lets several source files include these definitions without a duplicate at link time, and
// constexpr makes them usable from other static initialisers.
inline constexpr CANBitrate CANBitrate::kbps1000{1000000};
inline constexpr CANBitrate CANBitrate::kbps800{800000};
inline constexpr CANBitrate CANBitrate::kbps500{500000};
inline constexpr CANBitrate CANBitrate::kbps250{250000};
inline constexpr CANBitrate CANBitrate::kbps125{125000};
inline constexpr CANBitrate CANBitrate::kbps100{100000};
// Holds the precise rate rather than the rounded one in the name, so a lookup of 95000 does not
// find it.
inline constexpr CANBitrate CANBitrate::kbps95{95238};
inline constexpr CANBitrate CANBitrate::kbps83{83333};
inline constexpr CANBitrate CANBitrate::kbps50{50000};
inline constexpr CANBitrate CANBitrate::kbps47{47619};
inline constexpr CANBitrate CANBitrate::kbps33{33333};
inline constexpr CANBitrate CANBitrate::kbps20{20000};
inline constexpr CANBitrate CANBitrate::kbps10{10000};
inline constexpr CANBitrate CANBitrate::kbps5{5000};
// The FD pairs are not in the standard table; looking up 500000 there gives kbps500.
inline constexpr CANBitrate CANBitrate::fd500k2M{500000, 2000000};
inline constexpr CANBitrate CANBitrate::fd1M4M{1000000, 4000000};

}  // namespace CANCore
