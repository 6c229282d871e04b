#pragma once
// The order in which the kit lists bus names: letters without regard to case, digit runs by
// their value ("bus2" before "bus10"), the same whatever the C library's locale is.

#include <string_view>

namespace PellixUI {

/// Negative when `a` is listed before `b`, zero when they are the same text, positive after.
/// Names that differ only in letter case or leading zeros are told apart by a final plain
/// comparison, so the order is total.
int compareBusNames(std::string_view a, std::string_view b);

}  // namespace PellixUI
