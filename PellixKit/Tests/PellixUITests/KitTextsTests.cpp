// The kit's texts come from its own gettext domain; without a catalogue they are English.

#include <gtest/gtest.h>

#include <QPushButton>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "CANCore/CANLocalization.h"
#include "FakeBroker.h"
#include "PellixUI/BusAppearance.h"
#include "PellixUI/BusListItem.h"
#include "PellixUI/BusPicker.h"
#include "PellixUI/ModuleText.h"
#include "TestApp.h"

using namespace PellixUI;
namespace fs = std::filesystem;

namespace {

// A GNU .mo catalogue with the given entries (sorted keys, no hash table).
void writeCatalogue(const fs::path& file, std::map<std::string, std::string> entries) {
  // The header entry tells gettext that the values are UTF-8. It goes in before n is taken, so it
  // is counted like the others.
  entries[""] = "Content-Type: text/plain; charset=UTF-8\n";
  fs::create_directories(file.parent_path());
  const auto n = static_cast<std::uint32_t>(entries.size());
  // Seven 4-byte header words take 28 bytes, then come two tables with 8 bytes per entry (length,
  // position), then the strings. Three translations plus the header entry make n = 4: the tables
  // start at 28 and 60, the strings at 92.
  const std::uint32_t originals = 28, translations = originals + 8 * n, offset = translations + 8 * n;
  auto put = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  std::string header, keys, values, strings;
  for (const auto& [key, value] : entries) {
    put(keys, static_cast<std::uint32_t>(key.size()));
    // Positions count from the start of the file, so this must be taken before the key is
    // appended. The length leaves out the closing NUL, which the format still wants.
    put(keys, offset + static_cast<std::uint32_t>(strings.size()));
    strings += key + std::string(1, '\0');
  }
  // The same map order again, so that row i here translates row i of the keys. The strings carry
  // on after the last key.
  for (const auto& [key, value] : entries) {
    put(values, static_cast<std::uint32_t>(value.size()));
    put(values, offset + static_cast<std::uint32_t>(strings.size()));
    strings += value + std::string(1, '\0');
  }
  // With a hash table size of 0, gettext finds a key by binary search, which is why the keys must
  // be sorted.
  for (std::uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, 0u}) put(header, v);
  std::ofstream(file, std::ios::binary) << header << keys << values << strings;
}

struct Idle {
  BusKind kind = BusKind::virtualBus;
  PellixProtocol::BusHealth health;
  bool isActive = false;
  std::optional<std::string> unreachableReason;
  PellixProtocol::BusReachability reachability = PellixProtocol::BusReachability::reachable;
};

// LANGUAGE, the C locale and the domain's binding belong to the whole process, so the fixture
// saves or resets each of them around every test.
class KitTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    PellixUITesting::testApp();
    if (const char* language = std::getenv("LANGUAGE")) savedLanguage_ = language;
    setenv("LANGUAGE", "de", 1);  // gettext ignores LANGUAGE while the locale is "C"
    // Passing null only asks for the current locale. The answer is copied because a later
    // setlocale may overwrite it.
    savedLocale_ = std::setlocale(LC_ALL, nullptr);
    // A skip here leaves out the test body, but TearDown still runs and puts LANGUAGE back.
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override {
    // Unbound here because dir_, where the catalogue lies, is destroyed right after TearDown.
    CANCore::CANLocalization::bindDomain(textDomain, std::nullopt);
    std::setlocale(LC_ALL, savedLocale_.c_str());
    // No saved value means the variable was unset, which differs from being set to an empty text.
    if (savedLanguage_)
      setenv("LANGUAGE", savedLanguage_->c_str(), 1);
    else
      unsetenv("LANGUAGE");
  }

  PellixTesting::TempDir dir_;
  std::string savedLocale_;
  std::optional<std::string> savedLanguage_;
};

TEST_F(KitTexts, WithoutACatalogueEveryTextIsEnglish) {
  CANCore::CANLocalization::bindDomain(textDomain, std::nullopt);
  EXPECT_EQ(BusAppearance::stateDescription(Idle{}), "Idle");
  BusPickerContent content;
  content.onRetry = [] {};
  std::optional<std::uint64_t> chosen;
  BusPicker picker("t", BusSelection::single(BusBinding<std::optional<std::uint64_t>>::to(chosen), false), content);
  EXPECT_EQ(picker.findChild<QPushButton*>("retry")->text().toStdString(), "Retry Discovery");
}

TEST_F(KitTexts, TheKitsCatalogueTranslatesItsTexts) {
  // gettext looks under the bound folder for language/LC_MESSAGES/domain.mo, so LANGUAGE "de"
  // leads to this path.
  writeCatalogue(fs::path(dir_.path()) / "de/LC_MESSAGES/PellixKit_PellixUI.mo",
                 {{"Idle", "Untätig"}, {"read-only", "nur lesen"}, {"Retry Discovery", "Erneut suchen"}});
  CANCore::CANLocalization::bindDomain(textDomain, fs::path(dir_.path()));
  EXPECT_EQ(BusAppearance::stateDescription(Idle{}), "Untätig");
  auto item = BusListItem::previewSamples()[1];  // listen-only
  EXPECT_EQ(item.detail(), "gsusb0021 \u00B7 nur lesen");
  EXPECT_EQ(moduleString("On bus"), "On bus");  // no translation: English
  BusPickerContent content;
  content.onRetry = [] {};
  std::optional<std::uint64_t> chosen;
  BusPicker picker("t", BusSelection::single(BusBinding<std::optional<std::uint64_t>>::to(chosen), false), content);
  EXPECT_EQ(picker.findChild<QPushButton*>("retry")->text().toStdString(), "Erneut suchen");
}

}  // namespace
