// The order of bus names: the locale's collation without case, digit runs by value, independent
// of the C library's locale.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>

#include <QLocale>

#include "PellixUI/NameOrder.h"

using PellixUI::compareBusNames;

namespace {

// The order the collation of a locale gives, made the default for one test.
class LocaleScope {
 public:
  explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
  ~LocaleScope() { QLocale::setDefault(saved_); }

 private:
  QLocale saved_;
};

std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return compareBusNames(a, b) < 0; });
  return names;
}

TEST(NameOrder, ComparesDigitRunsByValueAndLettersWithoutCase) {
  const LocaleScope c(QLocale::c());
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"bus2", "bus10", -1},
      {"bus10", "bus2", 1},
      {"vcan9", "vcan10", -1},
      {"can1x2", "can1x10", -1},
      {"Alpha", "beta", -1},
      {"alpha", "Beta", -1},
      {"bus007", "bus7", -1},  // equal by value: the plain text decides, so the order is total
      {"bus", "bus1", -1},
      {"1bus", "bus", -1},
      {"99999999999999999999999", "100000000000000000000000", -1},  // longer than any integer type
      {"Demo Bus", "Demo1", -1},  // a blank before a digit, as a file browser lists them
      {"Demo Bus", "demo", 1},
      {"Ärger", "Zoo", -1},  // accented letters beside their plain ones, not after Z
      {"Ärger", "Alpha", 1},
      {"Ärger", "Beta", -1},
      {"éclair", "eclair", 1},
      {"éclair", "Ecu", -1},
      {"Übungsbus", "Zentrale", -1},
      {"same", "same", 0},
      {"", "a", -1},
  };
  for (const auto& c : cases) {
    const int r = compareBusNames(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    const int back = compareBusNames(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(NameOrder, IsTheSameWhateverTheCLocale) {
  const LocaleScope c(QLocale::c());
  std::vector<std::string> names{"vcan10", "Vcan2", "vcan1", "remote0", "Demo Bus", "cnbl0014", "cnbl014"};
  auto sorted = [&] {
    auto copy = names;
    std::sort(copy.begin(), copy.end(), [](const auto& a, const auto& b) { return compareBusNames(a, b) < 0; });
    return copy;
  };
  const auto inC = sorted();
  EXPECT_EQ(inC, (std::vector<std::string>{"cnbl0014", "cnbl014", "Demo Bus", "remote0", "vcan1", "Vcan2", "vcan10"}));
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "C.UTF-8")) {
    EXPECT_EQ(sorted(), inC);
  }
  std::setlocale(LC_ALL, saved.c_str());
}

// The locale decides where accented letters go: beside their plain letters in German and in the
// root order that the C locale uses, after Z in Swedish.
TEST(NameOrder, FollowsTheCollationOfTheLocale) {
  const std::vector<std::string> names{"Zentrale", "Demo1", "Übungsbus", "Demo Bus", "éclair", "Ärger", "Alpha"};
  struct Case {
    QLocale locale;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {QLocale::c(), {"Alpha", "Ärger", "Demo Bus", "Demo1", "éclair", "Übungsbus", "Zentrale"}},
      {QLocale(QLocale::German, QLocale::Germany),
       {"Alpha", "Ärger", "Demo Bus", "Demo1", "éclair", "Übungsbus", "Zentrale"}},
      {QLocale(QLocale::Swedish, QLocale::Sweden),
       {"Alpha", "Demo Bus", "Demo1", "éclair", "Übungsbus", "Zentrale", "Ärger"}},
  };
  for (const auto& c : cases) {
    const LocaleScope scope(c.locale);
    EXPECT_EQ(sortedNames(names), c.order) << c.locale.name().toStdString();
  }
}

}  // namespace
