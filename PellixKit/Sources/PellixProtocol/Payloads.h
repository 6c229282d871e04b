#pragma once
// The small records the broker reports to its clients and that clients send for administration.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "CANCore/CANFrame.h"

namespace PellixProtocol {

// Seconds since 1970 of the earliest date the system names (around the year 1). A helloAck
// from a broker that leaves the session fields out reads with this session start.
inline constexpr double distantPast = -62135769600.0;

// A remote (cannelloni) bus as configured in the broker.
struct RemoteBusSummary {
  enum class Transport : std::uint8_t { udp = 0, tcp = 1 };
  static constexpr std::array<Transport, 2> allTransports{Transport::udp, Transport::tcp};
  static std::optional<Transport> transportFromRaw(std::uint8_t raw);

  static constexpr std::int64_t defaultPort = 20000;

  std::string name;  // empty lets the broker choose the name
  std::string host;
  std::int64_t port = defaultPort;
  Transport transport = Transport::udp;
  std::int64_t localPort = 0;

  bool operator==(const RemoteBusSummary&) const = default;
};

// Whether a remote bus's host can be reached, as far as the broker knows.
enum class BusReachability : std::uint8_t { unknown = 0, reachable = 1, unreachable = 2 };
inline constexpr std::array<BusReachability, 3> allBusReachabilities{
    BusReachability::unknown, BusReachability::reachable, BusReachability::unreachable};
std::optional<BusReachability> busReachabilityFromRaw(std::uint8_t raw);

// How often a remote bus's link was lost and the latest occasion.
struct LinkLossRecord {
  std::int64_t count = 0;       // the wire carries 0...4294967295 (clamped when written)
  double lastAt = 0;            // seconds since 1970
  std::string lastReason;

  // lastAt for a menu line in the user's locale and time zone: the time alone when it falls on
  // today's date, else the locale's abbreviated date (month name shortened) followed by the time.
  std::string lastAtText() const;
  // The same as of the given moment (seconds since 1970), for tests.
  std::string lastAtText(double nowSeconds) const;

  bool operator==(const LinkLossRecord&) const = default;
};

// One row of the broker's bus-status list.
struct BusStatus {
  std::uint64_t handle = 0;
  std::string name;
  bool onBus = false;
  CANCore::CANMode mode = CANCore::CANMode::normal;
  std::optional<std::string> unreachable;  // the last reconnect error while off the bus
  BusReachability reachability = BusReachability::unknown;
  std::optional<LinkLossRecord> lastLinkLoss;

  bool operator==(const BusStatus&) const = default;
};

// A client program that transmits on a bus.
struct PellixTransmitter {
  std::uint32_t id = 0;  // the identifier frames carry in CANFrame::transmitterID
  std::string name;      // the name from the client's hello
  std::optional<std::int32_t> processID;

  bool operator==(const PellixTransmitter&) const = default;
};

// The broker's verdict on one bus.
struct BusHealth {
  // Ordered by raw value: ok < info < warning < error, so the worst of several is the maximum.
  enum class Severity : std::uint8_t { ok = 0, info = 1, warning = 2, error = 3 };
  static constexpr std::array<Severity, 4> allSeverities{Severity::ok, Severity::info, Severity::warning,
                                                         Severity::error};
  static std::optional<Severity> severityFromRaw(std::uint8_t raw);

  Severity severity = Severity::ok;
  std::optional<std::string> summary;  // one line for the user; absent when there is nothing to say

  // The healthy value: severity ok, no summary.
  static BusHealth ok() { return BusHealth{}; }

  bool operator==(const BusHealth&) const = default;
};

// The health of one bus in the broker's health list.
struct BusHealthEntry {
  std::uint64_t handle = 0;
  std::string name;
  BusHealth health;

  bool operator==(const BusHealthEntry&) const = default;
};

// The shared timestamp of the frame or status event an event carries.
std::optional<std::uint64_t> sharedTimestamp(const CANCore::CANEvent& event);
// Stores a new shared timestamp into the event's frame or status event; nothing else changes.
void setSharedTimestamp(CANCore::CANEvent& event, std::optional<std::uint64_t> value);

}  // namespace PellixProtocol
