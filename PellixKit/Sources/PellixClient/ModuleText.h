#pragma once
// The client library's user-visible texts: English sentences that are their own gettext keys in
// the text domain "PellixKit_PellixClient".

#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixClient {

inline constexpr std::string_view textDomain = "PellixKit_PellixClient";

inline std::string moduleString(std::string_view english) {
  return CANCore::CANLocalization::text(textDomain, english);
}

template <class... Args>
std::string moduleString(std::string_view englishFormat, const Args&... args) {
  return CANCore::CANLocalization::format(textDomain, englishFormat, args...);
}

}  // namespace PellixClient
