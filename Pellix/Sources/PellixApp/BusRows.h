#pragma once
// What the status menu writes about one bus at a glance: the row's styled title and kind symbol,
// the notice texts, the short labels for a bit rate, a frame rate and a bus's activity, and the
// greedy packing of a row's parts into lines of at most 52 characters. Pure functions of their
// inputs; the texts are plain data (a widget draws each run as it stands, never as markup).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PellixBroker/Broker.h"
#include "PellixUI/BusAppearance.h"

namespace PellixApp {

/// How a run of a styled text is drawn (font and colour are chosen by the widget).
enum class TextRole {
  name,           // the bus name: standard size, medium weight
  dotActive,      // the activity dot of a bus that may transmit: green
  dotPassive,     // the activity dot of a passive bus: blue
  secondary,      // activity, detail lines, last link loss: small, secondary colour
  warningProse,   // a warning or caution: small, medium weight, warning text colour
  errorProse,     // an error: small, medium weight, error text colour
  header,         // the menu header: small, semibold, secondary colour
};

struct TextRun {
  std::string text;
  TextRole role = TextRole::secondary;
  friend bool operator==(const TextRun&, const TextRun&) = default;
};

/// A title made of runs; a "\n" inside a run starts a new line.
using StyledText = std::vector<TextRun>;

/// The runs' texts joined.
std::string plainText(const StyledText& text);

enum class NoticeLevel { error, warning, plain };

struct Notice {
  std::string text;
  NoticeLevel level = NoticeLevel::plain;
  friend bool operator==(const Notice&, const Notice&) = default;
};

/// The colour of a menu symbol: a bus tint, or the plain orange and red of notices.
struct SymbolColor {
  enum class Kind { tint, orange, red };
  Kind kind = Kind::tint;
  PellixUI::BusTint tint = PellixUI::BusTint::idle;
  friend bool operator==(const SymbolColor&, const SymbolColor&) = default;
};

struct MenuSymbol {
  std::string name;
  SymbolColor color;
  friend bool operator==(const MenuSymbol&, const MenuSymbol&) = default;
};

/// Lets the kit's appearance rules judge the broker's snapshot record.
struct BusInfoAppearance {
  PellixUI::BusKind kind = PellixUI::BusKind::adapter;
  PellixProtocol::BusHealth health;
  bool isActive = false;
  std::optional<std::string> unreachableReason;
  PellixProtocol::BusReachability reachability = PellixProtocol::BusReachability::unknown;

  explicit BusInfoAppearance(const PellixBroker::Broker::BusInfo& bus);
  BusInfoAppearance() = default;
  friend bool operator==(const BusInfoAppearance&, const BusInfoAppearance&) = default;
};

struct BusRows {
  BusRows() = delete;

  static constexpr std::size_t lineLimit = 52;

  /// Why a remote bus is amber although nothing is wrong yet ("Not contacted yet" and the like).
  static std::optional<std::string> cautionExplanation(const PellixBroker::Broker::BusInfo& bus);
  /// 1M, 500k, 83.333k.
  static std::string rateLabel(std::int64_t bitsPerSecond);
  /// 312 f/s, 2.3k f/s.
  static std::string fpsLabel(double framesPerSecond);
  /// The frame rate, and " · 42%" when the load is known.
  static std::string activityText(const PellixBroker::Broker::BusInfo& bus);
  /// Packs the parts greedily into lines of at most 52 characters; a longer part stands alone.
  static std::string joinIntoLines(const std::vector<std::string>& parts, const std::string& separator);
  /// Word-wraps a text with the same rule.
  static std::string wrapped(const std::string& text);
  /// The row's title; `detailed` adds the model, client names, caution, reachability and link loss.
  static StyledText rowTitle(const PellixBroker::Broker::BusInfo& bus, bool detailed);
  /// The row's kind symbol in its tint.
  static MenuSymbol icon(const PellixBroker::Broker::BusInfo& bus);
  /// A notice's wrapped title.
  static StyledText noticeTitle(const Notice& notice);
  /// A notice's symbol: a triangle for errors and warnings, none for plain notices.
  static std::optional<MenuSymbol> noticeSymbol(NoticeLevel level);
};

}  // namespace PellixApp
