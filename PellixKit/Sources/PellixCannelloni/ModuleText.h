#pragma once
// The cannelloni module's user-visible texts: English sentences that are their own gettext keys
// in the text domain "PellixKit_PellixCannelloni". Callable from any thread.

#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixCannelloni {

inline constexpr std::string_view textDomain = "PellixKit_PellixCannelloni";

/// A text of this module in the user's language (the English text is the key).
std::string moduleString(std::string_view english);

/// A text with values: the key is the English text with "%lld" for each integer and "%@" for
/// each text; the translation found is filled in by the core formatter.
template <class... Args>
std::string moduleFormat(std::string_view englishFormat, const Args&... args) {
  return CANCore::CANLocalization::format(textDomain, englishFormat, args...);
}

}  // namespace PellixCannelloni
