#pragma once
// How a bus looks wherever it is drawn: the symbol of its kind, its colour class and its short
// state text. Plain values and rules without any widget, so the tray application draws its own
// bus records by the same rules (see BusPalette and BusGlyphs for colours and pictures).

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "PellixProtocol/Payloads.h"
#include "PellixUI/ModuleText.h"

namespace PellixUI {

/// What kind of bus the kit shows ("virtual" is a C++ keyword).
enum class BusKind { adapter, virtualBus, remote };
inline constexpr std::array<BusKind, 3> allBusKinds{BusKind::adapter, BusKind::virtualBus, BusKind::remote};

/// The colour class of a bus.
enum class BusTint { active, caution, fault, idle };
inline constexpr std::array<BusTint, 4> allBusTints{BusTint::active, BusTint::caution, BusTint::fault,
                                                    BusTint::idle};

/// Anything that can answer the five questions the appearance rules ask about a bus.
template <class S>
concept BusAppearanceSource = requires(const S& s) {
  { s.kind } -> std::convertible_to<BusKind>;
  { s.health } -> std::convertible_to<PellixProtocol::BusHealth>;
  { s.isActive } -> std::convertible_to<bool>;
  { s.unreachableReason } -> std::convertible_to<std::optional<std::string>>;
  { s.reachability } -> std::convertible_to<PellixProtocol::BusReachability>;
};

struct BusAppearance {
  BusAppearance() = delete;

  /// The name of the symbol drawn for a kind (BusGlyphs draws each of them).
  static std::string_view symbol(BusKind kind) {
    switch (kind) {
      case BusKind::adapter:
        return "cable.connector";
      case BusKind::virtualBus:
        return "app.connected.to.app.below.fill";
      case BusKind::remote:
        return "network";
    }
    return "cable.connector";
  }

  /// The colour class: the first rule that applies decides, and later properties are not read.
  template <BusAppearanceSource S>
  static BusTint tint(const S& bus) {
    using Severity = PellixProtocol::BusHealth::Severity;
    using PellixProtocol::BusReachability;
    if (bus.unreachableReason) return BusTint::fault;
    const Severity severity = bus.health.severity;
    if (severity == Severity::error) return BusTint::fault;
    if (severity == Severity::warning) return BusTint::caution;
    if (bus.kind == BusKind::remote) {
      switch (bus.reachability) {
        case BusReachability::unknown:
          return BusTint::caution;
        case BusReachability::reachable:
          return BusTint::active;
        case BusReachability::unreachable:
          return BusTint::fault;
      }
      return BusTint::caution;
    }
    return bus.isActive ? BusTint::active : BusTint::idle;
  }

  /// The short state text. A reason or summary from the broker is returned as it stands; it is
  /// data and must be shown as plain text.
  template <BusAppearanceSource S>
  static std::string stateDescription(const S& bus) {
    using Severity = PellixProtocol::BusHealth::Severity;
    using PellixProtocol::BusReachability;
    if (bus.unreachableReason) return *bus.unreachableReason;
    if (bus.health.summary && (bus.health.severity == Severity::warning || bus.health.severity == Severity::error))
      return *bus.health.summary;
    if (bus.kind == BusKind::remote && bus.reachability == BusReachability::unknown)
      return moduleString("Not contacted yet");
    if (bus.kind == BusKind::remote && bus.reachability == BusReachability::unreachable)
      return moduleString("Unreachable");
    if (bus.isActive) return moduleString("On bus");
    if (bus.kind == BusKind::remote) return moduleString("Reachable");
    return moduleString("Idle");
  }
};

}  // namespace PellixUI
