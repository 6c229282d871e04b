#pragma once
// The client library's user-visible texts: English sentences that are their own gettext keys in
// the text domain "PellixKit_PellixClient". Callable from any thread.

#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixClient {

inline constexpr std::string_view textDomain = "PellixKit_PellixClient";

/// The translation of `english`, or `english`.
inline std::string moduleString(std::string_view english) {
  return CANCore::CANLocalization::text(textDomain, english);
}

/// Looks a text with placeholders (`%@` texts, `%lld` numbers) up as one key, then fills in the
/// values. Without a translation the English text is filled in.
template <class... Args>
std::string moduleFormat(std::string_view englishFormat, const Args&... args) {
  return CANCore::CANLocalization::format(textDomain, englishFormat, args...);
}

}  // namespace PellixClient
