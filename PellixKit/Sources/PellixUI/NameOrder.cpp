#include "PellixUI/NameOrder.h"

#include <QCollator>
#include <QLocale>
#include <QString>

#include <optional>

namespace PellixUI {
namespace {

// A collator is costly to set up: each thread keeps one for the locale it last used.
const QCollator& collatorFor(const QLocale& locale) {
  thread_local std::optional<QCollator> collator;
  thread_local QString localeName;
  const QString name = locale.name();
  if (!collator || name != localeName) {
    // Qt compares code points in the C locale, numeric mode or not; English carries the root
    // collation without tailoring.
    const QLocale effective = locale.language() == QLocale::C ? QLocale(QLocale::English) : locale;
    collator.emplace(effective);
    collator->setNumericMode(true);
    collator->setCaseSensitivity(Qt::CaseInsensitive);
    collator->setIgnorePunctuation(false);
    localeName = name;
  }
  return *collator;
}

}  // namespace

int compareBusNames(std::string_view aText, std::string_view bText) {
  // Invalid UTF-8 becomes replacement characters: still a total, stable order.
  const QString a = QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
  const QString b = QString::fromUtf8(bText.data(), static_cast<qsizetype>(bText.size()));
  const int collated = collatorFor(QLocale()).compare(a, b);
  if (collated != 0) return collated < 0 ? -1 : 1;
  // Equal to the collation: the plain text decides ("bus01" vs "bus1", "Bus" vs "bus").
  const int plain = aText.compare(bText);
  return plain < 0 ? -1 : (plain > 0 ? 1 : 0);
}

}  // namespace PellixUI
