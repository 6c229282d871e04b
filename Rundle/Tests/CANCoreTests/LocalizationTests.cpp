/*
 * Checks the formatter that fills texts, the look-up of translations through gettext, and the use
 * of both by CANError. The fixture makes a temporary folder, selects German, and writes real
 * binary catalogues that are bound to a domain before the test asks for texts. A translation is
 * used when its specifiers agree with the key's; otherwise the English key is filled instead. The
 * remaining tests cover the order in which catalogue folders are searched and the use of texts and
 * rates while the process exits.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "CANCore/CANBitrate.h"
#include "CANCore/CANError.h"
#include "CANCore/CANLocalization.h"
#include "TestSupport/ExitWhileInUse.h"

using namespace CANCore;
namespace fs = std::filesystem;

namespace {

// Writes a GNU .mo catalogue. A plural entry's key is "singular\0plural", its value the forms
// separated by "\0".
void writeCatalogue(const fs::path& file, std::map<std::string, std::string> entries) {
  // The empty key holds the catalogue's header, from which gettext takes the character set and the
  // plural rule. By this rule a count of 1 picks form 0 and other counts, 0 included, pick form 1.
  entries[""] =
      "Content-Type: text/plain; charset=UTF-8\n"
      "Plural-Forms: nplurals=2; plural=(n != 1);\n";
  fs::create_directories(file.parent_path());
  const auto n = static_cast<std::uint32_t>(entries.size());
  // The header is seven 32-bit words, 28 bytes, and a table entry is a length and an offset, 8
  // bytes. With two entries the tables start at 28 and 44 and the strings at 60.
  const std::uint32_t originals = 28, translations = originals + 8 * n;
  std::uint32_t offset = translations + 8 * n;
  std::string table, strings;
  // Writes the number in the machine's own byte order. That is allowed, since a reader recognises
  // the order from the magic number at the start.
  auto put = [](std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  std::string origTable, transTable;
  for (const auto& [key, value] : entries) {  // std::map: sorted, as the look-up needs
    // The length leaves out the closing zero byte but counts a zero inside a plural key. It has to
    // be noted before the key is appended, as does the offset, which is where the key will begin.
    put(origTable, static_cast<std::uint32_t>(key.size()));
    put(origTable, offset + static_cast<std::uint32_t>(strings.size()));
    strings += key;
    strings.push_back('\0');
  }
  // Goes through the map in the same order again, so entry i of this table translates entry i of
  // the first. The strings buffer goes on growing, which puts the values behind the keys.
  for (const auto& [key, value] : entries) {
    put(transTable, static_cast<std::uint32_t>(value.size()));
    put(transTable, offset + static_cast<std::uint32_t>(strings.size()));
    strings += value;
    strings.push_back('\0');
  }
  std::string header;
  // The magic number, revision 0, the entry count, the two table positions, and a hash table of
  // size 0, which leaves gettext to search the sorted keys.
  for (std::uint32_t v : {0x950412deu, 0u, n, originals, translations, 0u, 0u}) put(header, v);
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // caller binds the domain or looks for it.
  std::ofstream(file, std::ios::binary) << header << origTable << transTable << strings;
}

// The zero byte is built with a count because a "\0" literal would be taken as an empty C string
// and the two forms would run together.
std::string pluralKey(std::string_view one, std::string_view other) {
  return std::string(one) + std::string(1, '\0') + std::string(other);
}

// Locale and environment belong to the whole process, so whatever SetUp changes has to be put back
// for the tests that follow.
class LocalizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // The random part keeps test programs running at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("cancore-locale-" + std::to_string(random()));
    fs::create_directories(root_);
    // Must be read before the variable is overwritten. The value is copied, as the pointer from
    // getenv may not outlive setenv.
    if (const char* language = std::getenv("LANGUAGE")) savedLanguage_ = language;
    // gettext ignores LANGUAGE while the locale is "C".
    setenv("LANGUAGE", "de", 1);
    // Comes last because a skip leaves SetUp at once. TearDown still runs then, and finds the
    // folder and the saved language it needs.
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    if (savedLanguage_)
      setenv("LANGUAGE", savedLanguage_->c_str(), 1);
    else
      unsetenv("LANGUAGE");
    // The overload with an error code keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A catalogue folder with a German catalogue of `domain`; the domain is bound to it.
  void install(const std::string& domain, std::map<std::string, std::string> entries) {
    // gettext looks for language/LC_MESSAGES/domain.mo below the bound folder. The tests that
    // install a catalogue use different domains, because gettext keeps a loaded catalogue for the
    // life of the process.
    writeCatalogue(root_ / "de" / "LC_MESSAGES" / (domain + ".mo"), std::move(entries));
    CANLocalization::bindDomain(domain, root_);
  }

  fs::path root_;
  // Empty when the variable was not set, which differs from set to an empty text: the first is
  // undone by unsetenv, the second by setenv.
  std::optional<std::string> savedLanguage_;
};

}  // namespace

TEST(Formatter, Fills) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string text;
  };
  // Plain specifiers take the values in turn, and numbered ones such as %2$@ choose by position
  // counted from 1. The value's own type decides how it is written, so %d with a text gives the
  // text. 2.25 lies exactly between 2.2 and 2.3 and goes to the even digit, 2.2.
  const std::vector<Case> cases = {
      {"plain", {}, "plain"},
      {"%@ and %@", {"a", std::string("b")}, "a and b"},
      {"%d|%lld|%u|%llu", {-5, std::int64_t{-6}, 7u, std::uint64_t{8}}, "-5|-6|7|8"},
      {"%x %X %02X %04X %08X", {255, 255, 10, 0xBEEF, 1}, "ff FF 0A BEEF 00000001"},
      {"%08X", {std::uint32_t{0xFFFFFFFF}}, "FFFFFFFF"},
      {"%08X", {-1}, "FFFFFFFF"},  // a negative int shows its 32-bit pattern, as printf does
      {"%02X", {0x1234}, "1234"},  // never cut
      {"%.3f %.0f %.1f", {0.875, 125.0, 2.25}, "0.875 125 2.2"},
      {"%.2f", {1234567.891}, "1234567.89"},
      {"100%% sure", {}, "100% sure"},
      {"%2$@ before %1$@", {"one", "two"}, "two before one"},
      {"%1$d and again %1$d", {3}, "3 and again 3"},
      {"%@ %d", {"only"}, "only "},            // a missing value leaves its field empty
      {"%s %n %5d", {"x"}, "%s %n %5d"},       // unknown specifiers are text
      {"trailing %", {}, "trailing %"},
      {"%@", {42}, "42"},                      // a value is written as what it is
      {"%d", {"text"}, "text"},
      {"%.2f", {3}, "3.00"},
      {"%lld", {std::numeric_limits<std::int64_t>::min()}, "-9223372036854775808"},
      {"%llu", {std::numeric_limits<std::uint64_t>::max()}, "18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(CANLocalization::fillArgs(c.format, c.args), c.text) << c.format;
  EXPECT_EQ(CANLocalization::fill("%@: %d", "n", 5), "n: 5");
}

TEST(Formatter, NumbersIgnoreTheUserLocale) {
  // Whatever LC_NUMERIC says, numbers use the "C" forms (only C locales exist here; the formatter
  // uses std::to_chars, which never reads the locale).
  EXPECT_EQ(CANLocalization::fill("%.3f", 1.5), "1.500");
  EXPECT_EQ(CANLocalization::fill("%d", 1234567), "1234567");
}

TEST(Formatter, SpecifiersMatch) {
  struct Case {
    std::string key, translation;
    bool match;
  };
  // What counts is the type wanted for each value, not the order in the text. In "y %2$d x %1$@"
  // value 1 is still a text and value 2 still an integer, so it matches. Using value 1 twice is
  // fine, while a second plain %@ asks for a value the key doesn't have. %% takes no value, so the
  // blank before it doesn't matter.
  const Case cases[] = {
      {"a %@ b %d", "x %@ y %d", true},
      {"a %@ b %d", "y %2$d x %1$@", true},
      {"a %@ b %d", "x %d y %@", false},  // the values would swap types
      {"%d", "%@", false},
      {"%d", "%lld", false},
      {"%@", "%@ %@", false},             // one more value than given
      {"%@ %@", "%@", false},
      {"%@", "%s", false},
      {"%@", "%n", false},
      {"%.3f", "%.2f", false},
      {"%08X", "%08X", true},
      {"none", "keine", true},
      {"100%%", "100 %%", true},
      {"%@", "%1$@ and %1$@", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CANLocalization::specifiersMatch(c.key, c.translation), c.match) << c.key << " / " << c.translation;
}

TEST_F(LocalizationTest, LooksUpAndFallsBack) {
  // The Bad and Sneaky entries carry specifiers that don't agree with their keys; they are found
  // in the catalogue and must still be passed over.
  install("CANCoreTest_Lookup", {
                                    {"Transfer timed out.", "Zeitüberschreitung."},
                                    {"Permission error: %@.", "Zugriffsfehler: %@."},
                                    {"Bad %@ here.", "Schlecht %d hier."},
                                    {"Two %@ and %d.", "Zwei %2$d und %1$@."},
                                    {"Sneaky %@.", "Heimlich %@ %@ %n."},
                                });
  const std::string_view domain = "CANCoreTest_Lookup";
  EXPECT_EQ(CANLocalization::text(domain, "Transfer timed out."), "Zeitüberschreitung.");
  EXPECT_EQ(CANLocalization::text(domain, "Not in the catalogue."), "Not in the catalogue.");
  // The value itself looks like a format. It must come out unchanged, which shows that inserted
  // text is not scanned again.
  EXPECT_EQ(CANLocalization::format(domain, "Permission error: %@.", "%n%@"), "Zugriffsfehler: %n%@.");
  EXPECT_EQ(CANLocalization::format(domain, "Two %@ and %d.", "a", 2), "Zwei 2 und a.");
  // Translations whose specifiers differ from the key's are not used.
  EXPECT_EQ(CANLocalization::format(domain, "Bad %@ here.", "x"), "Bad x here.");
  EXPECT_EQ(CANLocalization::format(domain, "Sneaky %@.", "x"), "Sneaky x.");
  EXPECT_EQ(CANLocalization::resourceFolder(domain), root_);
}

TEST_F(LocalizationTest, CountedTexts) {
  // The forms of an entry are judged one by one: in the last entry the singular is usable, while
  // the plural contains an unknown %n and must be refused.
  install("CANCoreTest_Plural",
          {
              {pluralKey("%1$d device: %2$@", "%1$d devices: %2$@"), pluralKey("%1$d Gerät: %2$@", "%2$@: %1$d Geräte")},
              {pluralKey("one file", "%d files"), pluralKey("eine Datei", "%d Dateien")},
              {pluralKey("one %2$@", "%1$d %2$@s"), pluralKey("ein %2$@", "%1$d %2$@ %n")},
          });
  const std::string_view domain = "CANCoreTest_Plural";
  // The count is passed twice: the first 1 selects the form, the second is the value for %1$d. The
  // plural form names the values in the other order, so the same arguments give "CH340: 3 Geräte".
  EXPECT_EQ(CANLocalization::formatPlural(domain, "%1$d device: %2$@", "%1$d devices: %2$@", 1, 1, "CH340"),
            "1 Gerät: CH340");
  EXPECT_EQ(CANLocalization::formatPlural(domain, "%1$d device: %2$@", "%1$d devices: %2$@", 3, 3, "CH340"),
            "CH340: 3 Geräte");
  // This form shows no number at all, and the count passed as a value is simply left over.
  EXPECT_EQ(CANLocalization::formatPlural(domain, "one file", "%d files", 1, 1), "eine Datei");
  EXPECT_EQ(CANLocalization::formatPlural(domain, "one file", "%d files", 0, 0), "0 Dateien");
  // Without filling, the chosen form comes back with its %d still in place.
  EXPECT_EQ(CANLocalization::plural(domain, "one file", "%d files", 2), "%d Dateien");
  // A bad form falls back to the English form of the count.
  EXPECT_EQ(CANLocalization::formatPlural(domain, "one %2$@", "%1$d %2$@s", 4, 4, "bus"), "4 buss");
  EXPECT_EQ(CANLocalization::formatPlural(domain, "one %2$@", "%1$d %2$@s", 1, 1, "bus"), "ein bus");
  // Without a catalogue: the English form for the count.
  EXPECT_EQ(CANLocalization::formatPlural("CANCoreTest_None", "one %2$@", "%1$d %2$@s", 1, 1, "bus"), "one bus");
  EXPECT_EQ(CANLocalization::formatPlural("CANCoreTest_None", "%1$d device", "%1$d devices", 2, 2), "2 devices");
}

TEST_F(LocalizationTest, WithoutCatalogueTheEnglishStands) {
  // Binding to nothing removes the folder, so the keys themselves are the texts.
  CANLocalization::bindDomain("CANCoreTest_Unbound", std::nullopt);
  EXPECT_EQ(CANLocalization::text("CANCoreTest_Unbound", "Transfer timed out."), "Transfer timed out.");
  EXPECT_EQ(CANLocalization::resourceFolder("CANCoreTest_Unbound"), std::nullopt);
  // A domain becomes part of a file name, so one with a slash, like an empty one, finds no
  // catalogue and yields the key.
  EXPECT_EQ(CANLocalization::text("bad/domain", "Text."), "Text.");
  EXPECT_EQ(CANLocalization::text("", "Text."), "Text.");
  // gettext answers an empty key with the catalogue's header, so the empty text has to come back
  // as itself.
  EXPECT_EQ(CANLocalization::text("CANCoreTest_Unbound", ""), "");
}

TEST_F(LocalizationTest, CANErrorMessagesAreTranslatedButModesAndRatesAreNot) {
  // The third translation asks for %d where the key has %08X, so opening errors stay in English
  // and keep their hexadecimal code.
  install("Rundle_CANCore", {
                                {"Bus mode %@ is not supported: %@.", "Busmodus %@ nicht unterstützt: %@."},
                                {"Bit rate %@ is not supported: %@.", "Bitrate %@ nicht unterstützt: %@."},
                                {"Failed to open device (0x%08X).", "Öffnen fehlgeschlagen (%d)."},
                            });
  EXPECT_EQ(CANError::modeNotSupported(CANMode::listenOnly, "firmware").description(),
            "Busmodus listen-only nicht unterstützt: firmware.");
  EXPECT_EQ(CANError::bitrateNotSupported(CANBitrate::kbps500, "x").description(),
            "Bitrate 500000 bit/s nicht unterstützt: x.");
  EXPECT_EQ(CANError::openFailed(-1).description(), "Failed to open device (0xFFFFFFFF).");
  // Unbinding works on a domain already in use: the same error text turns back into English on the
  // next call.
  CANLocalization::bindDomain("Rundle_CANCore", std::nullopt);
  EXPECT_EQ(CANError::modeNotSupported(CANMode::listenOnly, "firmware").description(),
            "Bus mode listen-only is not supported: firmware.");
}

TEST_F(LocalizationTest, SearchesTheFoldersInOrder) {
  const fs::path prefix = root_ / "prefix", exe = root_ / "exe", lib = root_ / "lib";
  for (const fs::path& p : {prefix, exe, lib}) fs::create_directories(p);
  writeCatalogue(lib / "de" / "LC_MESSAGES" / "Some_Domain.mo", {});
  writeCatalogue(exe / "fr" / "LC_MESSAGES" / "Other_Domain.mo", {});
  // The result is the folder, not the file, and a catalogue in any language is enough, as the
  // French one shows. A missing folder and the still empty prefix are passed over.
  const std::vector<fs::path> folders{root_ / "missing", prefix, exe, lib};
  EXPECT_EQ(CANLocalization::findCatalogues("Some_Domain", folders), lib);
  EXPECT_EQ(CANLocalization::findCatalogues("Other_Domain", folders), exe);
  // The same name now exists in two folders, and the earlier one wins.
  writeCatalogue(prefix / "de" / "LC_MESSAGES" / "Some_Domain.mo", {});
  EXPECT_EQ(CANLocalization::findCatalogues("Some_Domain", folders), prefix);
  EXPECT_EQ(CANLocalization::findCatalogues("Missing_Domain", folders), std::nullopt);
  // A name with a path in it is refused, so the search stays inside the given folders.
  EXPECT_EQ(CANLocalization::findCatalogues("../Some_Domain", folders), std::nullopt);

  // First the catalogues installed beside this program's own folder (bin/../share/locale), so a
  // program installed under any prefix finds its own; then the configured prefix's; then the
  // build's folder beside the executable.
  const fs::path exeFolder = fs::read_symlink("/proc/self/exe").parent_path();
  const std::vector<fs::path> standard = CANLocalization::searchFolders();
  // Stops the test before the fixed indexes below can run past the end. More folders may follow
  // the three.
  ASSERT_GE(standard.size(), 3u);
  EXPECT_EQ(standard[0], exeFolder.parent_path() / "share" / "locale");
  // The configured prefix depends on the build, so just the last part of its path is compared.
  EXPECT_EQ(standard[1].filename(), "locale");
  EXPECT_EQ(standard[2], exeFolder / "locale");
}

// A program may return from main while one of our threads still describes an error or looks up a
// rate: the texts' registry and the rates stay usable until the process is gone.
TEST(ProcessExit, TextsAndStandardRatesStayUsableWhileTheProcessExits) {
  struct Case {
    const char* what;
    std::function<void()> use;
  };
  // The lambdas capture nothing, so they depend on no local of this test. Their results are
  // dropped because what matters is that the call still works.
  const Case cases[] = {
      {"an error's description", [] { (void)CANError::disconnected().description(); }},
      {"a counted text", [] { (void)CANLocalization::formatPlural("Rundle_CANCore", "%d frame", "%d frames", 2, 2); }},
      {"a standard rate", [] { (void)CANBitrate::standard(5000); }},
  };
  for (const Case& c : cases) {
    // Names the case in a failure reported from inside the helper.
    SCOPED_TRACE(c.what);
    PellixTesting::expectUsableWhileExiting(c.use);
  }
}
