#pragma once
// The broker module's user-visible texts: English sentences that are their own gettext keys in
// the text domain "PellixKit_PellixBroker". Callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixBroker {

inline constexpr std::string_view textDomain = "PellixKit_PellixBroker";

/// The translation of `english`, or `english`.
std::string moduleString(std::string_view english);

/// The longest text the broker composes: the longest string its wire carries (65535 bytes).
inline constexpr std::size_t maxComposedTextBytes = 0xFFFF;

/// Looks a text with placeholders (`%@`, `%lld`, positional `%1$@`) up as one key, then fills
/// in the values. Without a translation the English text is filled in.
/// Every text the broker composes comes from here, and many quote a text it was given (a host,
/// a bus name): when the whole would be longer than `maxComposedTextBytes`, the longest text
/// values are shortened, keeping their start and end around an ellipsis, until it fits.
std::string moduleFormatArgs(std::string_view englishFormat, std::span<const CANCore::FormatArg> args);

template <class... Args>
std::string moduleFormat(std::string_view englishFormat, const Args&... args) {
  const CANCore::FormatArg list[] = {CANCore::FormatArg(args)..., CANCore::FormatArg(std::int64_t{0})};
  return moduleFormatArgs(englishFormat, std::span<const CANCore::FormatArg>(list, sizeof...(Args)));
}

/// A counted text with one integer placeholder, in the plural form the language picks for
/// `count`.
std::string modulePlural(std::string_view format, std::int64_t count);

}  // namespace PellixBroker
