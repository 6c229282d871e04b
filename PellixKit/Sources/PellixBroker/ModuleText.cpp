#include "PellixBroker/ModuleText.h"

#include <algorithm>
#include <vector>

#include "PellixProtocol/WireCodec.h"

namespace PellixBroker {

static_assert(maxComposedTextBytes == PellixProtocol::maxWireCount);

std::string moduleFormatArgs(std::string_view englishFormat, std::span<const CANCore::FormatArg> args) {
  std::string text = CANCore::CANLocalization::formatArgs(textDomain, englishFormat, args);
  if (text.size() <= maxComposedTextBytes) return text;
  // Every text value is held to one length, the largest at which the whole fits (found by
  // halving: the length of the whole grows with it), so that each keeps its start and its end.
  std::size_t longest = 0;
  for (const auto& arg : args)
    if (const auto* value = std::get_if<std::string>(&arg.value())) longest = std::max(longest, value->size());
  std::vector<CANCore::FormatArg> held(args.begin(), args.end());
  const auto composeAt = [&](std::size_t length) {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (const auto* value = std::get_if<std::string>(&args[i].value()))
        held[i] = CANCore::FormatArg(PellixProtocol::shortenedToFit(*value, length));
    return CANCore::CANLocalization::formatArgs(textDomain, englishFormat, held);
  };
  std::string best = composeAt(0);
  if (best.size() > maxComposedTextBytes) {
    // Only a translation longer than the wire itself: it is shortened as a whole.
    return PellixProtocol::shortenedToFit(best, maxComposedTextBytes);
  }
  std::size_t fits = 0;         // the whole fits at this length
  std::size_t tooLong = longest;  // and does not at this one
  while (tooLong - fits > 1) {
    const std::size_t middle = fits + (tooLong - fits) / 2;
    std::string attempt = composeAt(middle);
    if (attempt.size() <= maxComposedTextBytes) {
      fits = middle;
      best = std::move(attempt);
    } else {
      tooLong = middle;
    }
  }
  return best;
}

std::string moduleString(std::string_view english) { return CANCore::CANLocalization::text(textDomain, english); }

std::string modulePlural(std::string_view format, std::int64_t count) {
  const auto magnitude = count < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(count)
                                   : static_cast<std::uint64_t>(count);
  return CANCore::CANLocalization::formatPlural(textDomain, format, format, magnitude, count);
}

}  // namespace PellixBroker
