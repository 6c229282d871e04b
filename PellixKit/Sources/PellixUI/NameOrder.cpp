#include "PellixUI/NameOrder.h"

#include <QString>

namespace PellixUI {
namespace {

int sign(qsizetype v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

}  // namespace

int compareBusNames(std::string_view aText, std::string_view bText) {
  // Invalid UTF-8 becomes replacement characters: still a total, stable order.
  const QString a = QString::fromUtf8(aText.data(), static_cast<qsizetype>(aText.size()));
  const QString b = QString::fromUtf8(bText.data(), static_cast<qsizetype>(bText.size()));
  qsizetype i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool aDigit = a[i].digitValue() >= 0;
    const bool bDigit = b[j].digitValue() >= 0;
    if (aDigit && bDigit) {
      // Compare the runs by value: skip leading zeros, then the longer run is the larger
      // number, else the first differing digit decides.
      qsizetype ia = i, jb = j;
      while (ia < a.size() && a[ia].digitValue() == 0) ++ia;
      while (jb < b.size() && b[jb].digitValue() == 0) ++jb;
      qsizetype ea = ia, eb = jb;
      while (ea < a.size() && a[ea].digitValue() >= 0) ++ea;
      while (eb < b.size() && b[eb].digitValue() >= 0) ++eb;
      if (ea - ia != eb - jb) return sign((ea - ia) - (eb - jb));
      for (qsizetype k = 0; k < ea - ia; ++k) {
        const int da = a[ia + k].digitValue(), db = b[jb + k].digitValue();
        if (da != db) return da < db ? -1 : 1;
      }
      i = ea;
      j = eb;
      continue;
    }
    if (aDigit != bDigit) return aDigit ? -1 : 1;  // digits before letters, as in file listings
    const char32_t ca = a[i].toCaseFolded().unicode();
    const char32_t cb = b[j].toCaseFolded().unicode();
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Equal by value and without case: the plain text decides ("bus01" vs "bus1", "Bus" vs "bus").
  return sign(static_cast<qsizetype>(aText.compare(bText)));
}

}  // namespace PellixUI
