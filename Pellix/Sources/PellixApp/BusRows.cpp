/*
 * Turns broker snapshots of buses into the styled text and symbols of menu rows, working from the
 * arguments alone and keeping no state. rowTitle() gathers short fields, packs them with
 * joinIntoLines() and appends prose broken by wrapped(), each run carrying a role for its style.
 * BusInfoAppearance reduces a snapshot to what the shared appearance code takes, so the icon's
 * tint and the caution line rest on the same judgement.
 */
#include "PellixApp/BusRows.h"

#include <cmath>

#include "PellixApp/AppText.h"

namespace PellixApp {

using PellixBroker::Broker;
using Severity = PellixProtocol::BusHealth::Severity;

namespace {

/// Characters as the reader counts them: UTF-8 code points, not bytes.
std::size_t characterCount(const std::string& text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. The separator " · " is four bytes,
  // 20 C2 B7 20, and counts as three.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

std::optional<std::string> unreachableReasonOf(const Broker::BusInfo& bus) {
  if (bus.unreachable) return bus.unreachable;
  return bus.reachability.reason();
}

// Puts the line break in front, so the title must already hold a first run and gets no trailing
// break.
void appendLine(StyledText& title, const std::string& text, TextRole role) {
  title.push_back({"\n" + text, role});
}

}  // namespace

std::string plainText(const StyledText& text) {
  std::string result;
  for (const auto& run : text) result += run.text;
  return result;
}

// Remote is tested first, so a bus flagged both remote and virtual counts as remote.
BusInfoAppearance::BusInfoAppearance(const Broker::BusInfo& bus)
    : kind(bus.isRemote    ? PellixUI::BusKind::remote
           : bus.isVirtual ? PellixUI::BusKind::virtualBus
                           : PellixUI::BusKind::adapter),
      health(bus.health),
      isActive(bus.isActive()),
      unreachableReason(unreachableReasonOf(bus)),
      reachability(bus.reachability.wire()) {}

// Explains a caution tint that health does not account for. Warning and error health are left out
// because rowTitle() gives their summary a line of its own.
std::optional<std::string> BusRows::cautionExplanation(const Broker::BusInfo& bus) {
  if (PellixUI::BusAppearance::tint(BusInfoAppearance(bus)) != PellixUI::BusTint::caution) return std::nullopt;
  if (bus.health.severity != Severity::ok && bus.health.severity != Severity::info) return std::nullopt;
  if (!bus.remote) return std::nullopt;
  if (bus.remote->transport == PellixProtocol::RemoteBusSummary::Transport::tcp)
    return appString("Not contacted yet", "Bus row, detailed: why a remote bus not yet probed is amber");
  return appString("No bus activity; status unknown", "Bus row, detailed: why an idle UDP remote bus is amber");
}

// Tries whole megabits, then whole kilobits, then three decimals: 1000000 gives "1M", 2500000
// gives "2500k" and 83333 gives "83.333k". Zero fails the first test and gives "0k".
std::string BusRows::rateLabel(std::int64_t bitsPerSecond) {
  if (bitsPerSecond >= 1'000'000 && bitsPerSecond % 1'000'000 == 0)
    return appFormat("%lldM", "Bit rate in megabits, e.g. “1M”", static_cast<long long>(bitsPerSecond / 1'000'000));
  if (bitsPerSecond % 1000 == 0)
    return appFormat("%lldk", "Bit rate in kilobits, e.g. “500k”", static_cast<long long>(bitsPerSecond / 1000));
  return appFormat("%.3fk", "Fractional bit rate in kilobits, e.g. “83.333k”", static_cast<double>(bitsPerSecond) / 1000.0);
}

std::string BusRows::fpsLabel(double framesPerSecond) {
  // NaN and infinity are shown as a rate of zero.
  if (!std::isfinite(framesPerSecond)) framesPerSecond = 0;
  if (framesPerSecond >= 1000)
    return appFormat("%.1fk f/s", "Frame rate in thousands of frames per second, e.g. “2.3k f/s”", framesPerSecond / 1000.0);
  return appFormat("%.0f f/s", "Frame rate in frames per second, e.g. “312 f/s”", framesPerSecond);
}

std::string BusRows::activityText(const Broker::BusInfo& bus) {
  std::string text = fpsLabel(bus.framesPerSecond);
  if (bus.busLoadPercent)
    text += " \u00B7 " + appFormat("%.0f%%", "Bus load as a percentage, e.g. “42%”", *bus.busLoadPercent);
  return text;
}

// Fills lines greedily, counting characters rather than bytes. With a limit of 10, "aaaa", "bbbb"
// and "cc" joined by " · " break after the first, as 4+3+4 is 11, and then fit, as 4+3+2 is 9. The
// separator at a break is dropped, and a part longer than the limit stays whole on its own line.
std::string BusRows::joinIntoLines(const std::vector<std::string>& parts, const std::string& separator) {
  std::vector<std::string> lines;
  std::string current;
  for (const auto& part : parts) {
    if (current.empty()) {
      current = part;
    } else if (characterCount(current) + characterCount(separator) + characterCount(part) <= lineLimit) {
      current += separator;
      current += part;
    } else {
      lines.push_back(std::move(current));
      current = part;
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  std::string result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) result += '\n';
    result += lines[i];
  }
  return result;
}

// Splits at spaces only, so runs of spaces shrink to one and those at the ends go. A line feed
// inside the text stays within its word.
std::string BusRows::wrapped(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is emptied before the next word.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return joinIntoLines(words, " ");
}

StyledText BusRows::rowTitle(const Broker::BusInfo& bus, bool detailed) {
  StyledText title;
  title.push_back({bus.name, TextRole::name});
  if (bus.isActive()) {
    title.push_back({"  \u25CF", bus.passive ? TextRole::dotPassive : TextRole::dotActive});
    title.push_back({" " + activityText(bus), TextRole::secondary});
  }

  const std::string separator = " \u00B7 ";
  // Peer, settable rate and programmed rate exclude one another, in that order. An adapter set to
  // 500000 with no peer and no read-only lock, open in two apps and live in one, reads "500k · 2
  // open · 1 live" in the short form. The last two fields are added for every bus, so the line is
  // never empty.
  std::vector<std::string> parts;
  if (detailed && !bus.model.empty()) parts.push_back(bus.model);
  if (bus.peer)
    parts.push_back(*bus.peer);
  else if (bus.bitrateIsConfigurable)
    parts.push_back(rateLabel(bus.bitsPerSecond));
  else if (bus.programmedBitsPerSecond)
    parts.push_back(rateLabel(*bus.programmedBitsPerSecond));
  if (bus.mode == CANCore::CANMode::listenOnly)
    parts.push_back(appString("read-only", "Bus detail field: the bus is locked to listen-only"));
  parts.push_back(appFormat("%lld open", "Bus detail field: how many apps have the bus open",
                            static_cast<long long>(bus.subscriberCount)));
  parts.push_back(appFormat("%lld live", "Bus detail field: how many of those apps have gone on-bus",
                            static_cast<long long>(bus.startedCount)));
  std::string details = joinIntoLines(parts, separator);
  if (detailed && bus.subscriberCount > 0) {
    const std::string names = joinIntoLines(bus.clientNames(), separator);
    if (!names.empty()) details += "\n" + names;
  }
  appendLine(title, details, TextRole::secondary);

  // Shown in the short form too, unlike the prose below. A summary at ok or info severity is left
  // out.
  if (bus.health.summary && (bus.health.severity == Severity::warning || bus.health.severity == Severity::error))
    appendLine(title, wrapped(*bus.health.summary),
               bus.health.severity == Severity::error ? TextRole::errorProse : TextRole::warningProse);

  if (detailed) {
    // Stays silent at warning or error health, so it never comes on top of the summary line above.
    if (const auto caution = cautionExplanation(bus)) appendLine(title, wrapped(*caution), TextRole::warningProse);
    if (const auto reason = unreachableReasonOf(bus)) appendLine(title, wrapped(*reason), TextRole::errorProse);
    if (bus.lastLinkLoss) {
      const auto& loss = *bus.lastLinkLoss;
      appendLine(title,
                 wrapped(appFormat("Last dropped %1$@ (%2$lld in total): %3$@",
                                   "Detailed bus row: when a remote bus's connection last dropped (a time, or a date "
                                   "and time), how many times it has since Pellix started, and why",
                                   loss.lastAtText(), static_cast<long long>(loss.count), loss.lastReason)),
                 TextRole::secondary);
    }
  }
  return title;
}

MenuSymbol BusRows::icon(const Broker::BusInfo& bus) {
  const BusInfoAppearance appearance(bus);
  return MenuSymbol{std::string(PellixUI::BusAppearance::symbol(appearance.kind)),
                    SymbolColor{SymbolColor::Kind::tint, PellixUI::BusAppearance::tint(appearance)}};
}

StyledText BusRows::noticeTitle(const Notice& notice) {
  const TextRole role = notice.level == NoticeLevel::error     ? TextRole::errorProse
                        : notice.level == NoticeLevel::warning ? TextRole::warningProse
                                                               : TextRole::secondary;
  return StyledText{{wrapped(notice.text), role}};
}

// Error and warning share one triangle and differ in colour alone.
std::optional<MenuSymbol> BusRows::noticeSymbol(NoticeLevel level) {
  switch (level) {
    case NoticeLevel::error:
      return MenuSymbol{"exclamationmark.triangle.fill", SymbolColor{SymbolColor::Kind::red, {}}};
    case NoticeLevel::warning:
      return MenuSymbol{"exclamationmark.triangle.fill", SymbolColor{SymbolColor::Kind::orange, {}}};
    case NoticeLevel::plain:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace PellixApp
