#pragma once
// The order in which the kit lists bus names: the file browser's order, that is the collation of
// the current locale (QLocale()) without regard to case, with digit runs compared by value
// ("bus2" before "bus10", "Demo Bus" before "Demo1", "Ärger" beside "Alpha").

#include <string_view>

namespace PellixUI {

/// Negative when `a` is listed before `b`, zero when they are the same text, positive after.
/// The C and POSIX locales carry no collation of their own: they use the language-neutral root
/// order. Names that the collation holds equal (they differ only in letter case or leading
/// zeros) are told apart by a final plain comparison, so the order is total.
int compareBusNames(std::string_view a, std::string_view b);

}  // namespace PellixUI
