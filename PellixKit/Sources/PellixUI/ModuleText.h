#pragma once
// The bus picker kit's user-visible texts: English sentences that are their own gettext keys in
// the text domain "PellixKit_PellixUI". Callable from any thread.

#include <string>
#include <string_view>

#include "CANCore/CANLocalization.h"

namespace PellixUI {

inline constexpr std::string_view textDomain = "PellixKit_PellixUI";

/// The translation of `english`, or `english` when the kit's catalogue has none.
inline std::string moduleString(std::string_view english) {
  return CANCore::CANLocalization::text(textDomain, english);
}

}  // namespace PellixUI
