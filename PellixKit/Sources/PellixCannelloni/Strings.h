#pragma once

#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixCannelloni {

/// The module's text domain.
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
