#pragma once
// One bus's diagnostic snapshot, the reasoning built on it (a verdict, the explanation of the
// latched health hint, nine checks) and its plain-text report. Everything but the record's fields
// is computed from the record alone, on every read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBusHealth.h"
#include "CANCore/CANChannelCapabilities.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANFrame.h"
#include "PellixBroker/Broker.h"
#include "PellixProtocol/Payloads.h"

namespace PellixBroker {

struct BusDiagnostics {
  /// What kind of bus the record describes (a physical bus is an adapter).
  enum class Kind { adapter, virtualBus, remote };  // "virtual" is a C++ keyword

  /// The controller's error-event totals.
  struct ErrorTotals {
    std::uint64_t busErrors = 0;
    std::uint64_t arbitrationLosses = 0;
    std::uint64_t errorWarnings = 0;
    std::uint64_t errorPassives = 0;
    std::uint64_t busOffs = 0;

    bool isEmpty() const noexcept {
      return busErrors == 0 && arbitrationLosses == 0 && errorWarnings == 0 && errorPassives == 0 && busOffs == 0;
    }
    friend bool operator==(const ErrorTotals&, const ErrorTotals&) = default;
  };

  /// One thing that can be wrong with a CAN bus, with what the record says about it.
  struct Check {
    enum class Topic { interface, timing, decoding, acknowledgement, controller, history, dropped, load, nodes };
    enum class State { ok, warning, fault, unknown, notApplicable };

    static constexpr Topic allTopics[] = {Topic::interface, Topic::timing,  Topic::decoding,
                                          Topic::acknowledgement, Topic::controller, Topic::history,
                                          Topic::dropped,   Topic::load,    Topic::nodes};
    /// The topic's name ("interface", "timing", ...).
    static std::string_view rawValue(Topic topic) noexcept;
    /// The topic of that name; absent for any other text.
    static std::optional<Topic> topicFromRawValue(std::string_view raw) noexcept;

    Topic topic = Topic::interface;
    State state = State::unknown;
    std::string title;
    std::string detail;

    Topic id() const noexcept { return topic; }
    friend bool operator==(const Check&, const Check&) = default;
  };

  // --- The record -----------------------------------------------------------------------------
  std::string name;
  std::string model;
  Kind kind = Kind::adapter;
  std::optional<std::string> serialNumber;
  std::uint64_t handle = 0;
  std::int64_t bitsPerSecond = 500000;  ///< configured nominal rate
  bool bitrateIsConfigurable = true;
  std::optional<CANCore::CANBitTiming> bitTiming;  ///< what the open channel runs
  CANCore::CANMode mode = CANCore::CANMode::normal;  ///< configured
  std::optional<CANCore::CANMode> activeMode;  ///< what the open channel runs in
  bool modeIsConfigurable = false;
  CANCore::CANChannelCapabilities capabilities;
  std::optional<std::string> peer;
  std::optional<std::string> openFailure;
  bool onBus = false;
  std::optional<double> onBusSince;  ///< seconds since 1970
  std::optional<std::string> unreachable;
  PellixProtocol::BusReachability reachability = PellixProtocol::BusReachability::unknown;
  PellixProtocol::BusHealth health;
  std::optional<CANCore::CANBusHealth::Hint> hint;
  std::optional<CANCore::CANBusState> busState;
  std::optional<std::int64_t> rxErrors;
  std::optional<std::int64_t> txErrors;
  std::uint64_t overruns = 0;
  std::uint64_t rxFrames = 0;
  std::uint64_t txFrames = 0;
  double rxFramesPerSecond = 0;
  double txFramesPerSecond = 0;
  std::optional<double> busLoadPercent;
  std::int64_t idsSeen = 0;
  bool idsSeenSaturated = false;
  std::optional<double> secondsSinceLastFrame;
  std::int64_t txErrorPeak = 0;
  std::optional<CANCore::CANInheritedHealth> inherited;
  std::optional<std::int64_t> receiveErrorsSinceStart;
  std::uint64_t transmitEchoes = 0;
  std::optional<CANCore::CANStatusEvent::ErrorKind> lastErrorKind;
  std::optional<double> secondsSinceLastErrorKind;
  std::uint64_t acknowledgementErrors = 0;
  ErrorTotals errorTotals;
  std::uint64_t busOffsSeen = 0;
  std::optional<double> secondsSinceBusOff;
  std::uint64_t acknowledgementErrorsSeen = 0;
  std::optional<double> secondsSinceAcknowledgementError;
  std::optional<double> secondsSinceBusError;
  std::optional<double> firstSeen;  ///< seconds since 1970; adapters only
  std::vector<Broker::ClientInfo> clients;

  friend bool operator==(const BusDiagnostics&, const BusDiagnostics&) = default;

  // --- Derived --------------------------------------------------------------------------------
  /// What is wrong, in one line: the unreachable reason, else a warning or error summary.
  std::optional<std::string> verdict() const;
  /// The latched hint's message, capitalised, while the hint still applies.
  std::optional<std::string> explanation() const;
  /// The nine checks, in topic order.
  std::vector<Check> checks() const;
  /// One check; each is a pure function of the record.
  Check check(Check::Topic topic) const;
  /// "0x" and the handle in upper-case hexadecimal.
  std::string handleLabel() const;
  /// Seconds from `onBusSince` to `date` (seconds since 1970), 0 when negative.
  std::optional<double> secondsOnBus(double date) const;
  std::optional<CANCore::CANBusState> inheritedBusState() const;

  /// The whole plain-text report as of `date` (seconds since 1970); ends with one line break.
  /// Never translated, apart from the check sentences.
  std::string textReport(double date) const;

  // --- Formatters -----------------------------------------------------------------------------
  /// "0.3s", "42s", "1m 01s", "1h 02m".
  static std::string duration(double seconds);
  /// "1M", "500k", "83.333k".
  static std::string rateLabel(std::int64_t bitsPerSecond);
  /// The kind of a bus error as the checks and the report name it ("bit", "CRC", ...).
  static std::string errorKindWord(CANCore::CANStatusEvent::ErrorKind kind);
  /// "yyyy-MM-dd HH:mm:ss" and the offset ("+02:00", "Z" at UTC) in the local time zone.
  static std::string stamp(double date);
  /// The time of day of `date` (seconds since 1970) in the local time zone, written as the user's
  /// locale writes a time (its LC_TIME time format) without the seconds: "14:05", "02:05 PM".
  static std::string timeOfDay(double date);
  /// The same with a locale's strftime time format given ("%H:%M:%S", "%r", "%I:%M:%S %p").
  static std::string timeOfDay(double date, std::string_view localeTimeFormat);
  /// "bitrate 500000 sample-point 0.875 tq 125 tseg1 13 tseg2 2 sjw 1 brp 10 clock 80000000".
  static std::string segmentBlock(const CANCore::CANBitTimingSegments& segments);
  /// "%.0f" from 100 on, "%.2f" below.
  static std::string nanos(double value);
  /// The actual nominal rate of a timing's segments (0 when the divisor is not positive).
  static std::int64_t actualRate(const CANCore::CANBitTimingSegments& segments) noexcept;
};

}  // namespace PellixBroker
