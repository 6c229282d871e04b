/*
 * Holds the text domain and a notice whose %@ takes the requested bit rate as text.
 */
#pragma once

#include <string_view>

namespace CSSCAN::Strings {

/// The module's text domain.
inline constexpr std::string_view domain = "Rundle_CSSCAN";

inline constexpr std::string_view bitrateNoticeFormat =
    "bit rate is set by the device’s own configuration and cannot be set over USB; the requested %@ was not applied";

}  // namespace CSSCAN::Strings
