#pragma once
// What the diagnostics window and the bit-rate scan sheet say, as plain values: the header, the
// verdict banner, the rows of each section, and the sheet's rows, verdict and buttons. The widgets
// draw these values as plain text; the tests read them without a window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PellixApp/BusRows.h"
#include "PellixBroker/BitrateScan.h"
#include "PellixBroker/BusDiagnostics.h"

namespace PellixApp {

struct LabelledRow {
  std::string label;
  std::string value;
  friend bool operator==(const LabelledRow&, const LabelledRow&) = default;
};

/// The colours the window's symbols and dots take.
enum class SignalColor { green, orange, red, secondary };

struct CheckRow {
  std::string symbol;
  SignalColor color = SignalColor::secondary;
  std::string title;
  std::string detail;
  friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

struct VerdictBanner {
  PellixProtocol::BusHealth::Severity severity = PellixProtocol::BusHealth::Severity::warning;
  std::string text;
  std::optional<std::string> explanation;
  friend bool operator==(const VerdictBanner&, const VerdictBanner&) = default;
};

struct AppRow {
  std::string name;
  bool isLive = false;
  std::string state;  ///< "live" or "open, not started"
  friend bool operator==(const AppRow&, const AppRow&) = default;
};

struct DiagnosticsText {
  DiagnosticsText() = delete;

  static MenuSymbol headerSymbol(const PellixBroker::BusDiagnostics& d);
  /// Model, serial number and peer, joined with " · ".
  static std::string subtitle(const PellixBroker::BusDiagnostics& d);
  static std::optional<VerdictBanner> verdict(const PellixBroker::BusDiagnostics& d);
  static std::vector<CheckRow> checks(const PellixBroker::BusDiagnostics& d);
  static std::vector<LabelledRow> interfaceRows(const PellixBroker::BusDiagnostics& d);
  /// `now`: seconds since 1970, for the time on the bus.
  static std::vector<LabelledRow> counterRows(const PellixBroker::BusDiagnostics& d, double now);
  static std::vector<AppRow> apps(const PellixBroker::BusDiagnostics& d);

  static std::string bitrateLabel(const PellixBroker::BusDiagnostics& d);
  static std::string timingLabel(const CANCore::CANBitTiming& timing);
  static std::string segmentLabel(const CANCore::CANBitTimingSegments& segments);
  static std::string clockLabel(std::int64_t clockHz);
  static std::string modeLabel(const PellixBroker::BusDiagnostics& d);
  static std::string capabilityLabel(const CANCore::CANChannelCapabilities& capabilities);
  static std::string errorTotalsLabel(const PellixBroker::BusDiagnostics::ErrorTotals& totals);
  static std::string idsLabel(const PellixBroker::BusDiagnostics& d);
  /// A whole number with the locale's digit grouping.
  static std::string grouped(std::uint64_t value);
};

/// The bit-rate scan sheet for one state of the scan.
struct ScanSheetContent {
  struct Row {
    bool convincing = false;  ///< a green check; otherwise an empty circle
    bool isTrying = false;    ///< the rate being listened at now (a spinner)
    std::string rate;
    bool isConfigured = false;  ///< drawn semibold
    std::string detail;
    friend bool operator==(const Row&, const Row&) = default;
  };
  struct Verdict {
    std::string text;
    bool emphasised = false;  ///< medium weight
    bool secondary = false;   ///< secondary style
    friend bool operator==(const Verdict&, const Verdict&) = default;
  };
  struct Button {
    enum class Action { stop, use, done };
    Action action = Action::done;
    std::string title;
    bool isDefault = false;
    std::int64_t bitsPerSecond = 0;  ///< the rate "Use" adopts
    friend bool operator==(const Button&, const Button&) = default;
  };

  std::string title;
  /// A refused scan shows only its reason (in the warning colour) under the title.
  std::optional<std::string> refusal;
  std::string explanation;
  std::vector<Row> rows;
  std::optional<Verdict> verdict;
  std::vector<Button> buttons;
  friend bool operator==(const ScanSheetContent&, const ScanSheetContent&) = default;

  static ScanSheetContent make(const PellixBroker::BitrateScan& scan, bool isScanning);
  static std::string detail(const PellixBroker::BitrateScan::Attempt& attempt);
};

}  // namespace PellixApp
