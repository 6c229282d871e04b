#pragma once
// The broker module's user-visible texts: English sentences that are their own gettext keys in
// the text domain "PellixKit_PellixBroker". Callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixBroker {

inline constexpr std::string_view textDomain = "PellixKit_PellixBroker";

/// The translation of `english`, or `english`.
std::string moduleString(std::string_view english);

/// Looks a text with placeholders (`%@`, `%lld`, positional `%1$@`) up as one key, then fills
/// in the values. Without a translation the English text is filled in.
template <class... Args>
std::string moduleFormat(std::string_view englishFormat, const Args&... args) {
  return CANCore::CANLocalization::format(textDomain, englishFormat, args...);
}

/// A counted text with one integer placeholder, in the plural form the language picks for
/// `count`.
std::string modulePlural(std::string_view format, std::int64_t count);

}  // namespace PellixBroker
