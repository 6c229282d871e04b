#pragma once
// The application's own user-visible texts: English sentences that are their own gettext keys in
// the text domain "Pellix". Every text carries a note for translators, which the catalogue
// extraction picks up from the second argument; it changes nothing at run time.

#include <cstdint>
#include <string>
#include <string_view>

#include <QString>

#include "CANCore/CANLocalization.h"

namespace PellixApp {

inline constexpr std::string_view appDomain = "Pellix";

/// The translation of `english`.
inline std::string appString(std::string_view english, std::string_view /*translatorComment*/) {
  return CANCore::CANLocalization::text(appDomain, english);
}

/// Looks a text with placeholders up as one key, then fills in the values.
template <class... Args>
std::string appFormat(std::string_view englishFormat, std::string_view /*translatorComment*/, const Args&... args) {
  return CANCore::CANLocalization::format(appDomain, englishFormat, args...);
}

/// The same as a QString, for widgets.
inline QString appQString(std::string_view english, std::string_view translatorComment) {
  return QString::fromStdString(appString(english, translatorComment));
}

}  // namespace PellixApp
