#pragma once

#include <string_view>

namespace CANCore::Strings {

/// The core module's text domain.
inline constexpr std::string_view domain = "Rundle_CANCore";

}  // namespace CANCore::Strings
