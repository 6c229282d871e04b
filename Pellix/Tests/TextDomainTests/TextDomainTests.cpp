// Each module looks its texts up in its own text domain, and a catalogue compiled by the build
// for that domain, in the folder beside the executables where the build puts every catalogue,
// is the one it reads. The build gives every domain a probe catalogue in the language "qaa"
// (reserved for local use) that translates "Text domain probe".

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"
#include "CANable/Strings.h"
#include "CSSCAN/Strings.h"
#include "PellixApp/AppText.h"
#include "PellixBroker/ModuleText.h"
#include "PellixCLI/ModuleText.h"
#include "PellixCannelloni/ModuleText.h"
#include "PellixClient/ModuleText.h"
#include "PellixUI/ModuleText.h"
#include "Rundle/Strings.h"

namespace fs = std::filesystem;
using CANCore::CANLocalization;

namespace {

constexpr std::string_view probe = "Text domain probe";

std::set<std::string> split(const std::string& list) {
  std::set<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');)
    if (!name.empty()) names.insert(name);
  return names;
}

TEST(TextDomains, EveryModuleReadsTheCatalogueTheBuildCompiledForItsDomain) {
  if (!PELLIX_HAS_MSGFMT) GTEST_SKIP() << "msgfmt was not found when the build was configured: no catalogues";
  // gettext reads LANGUAGE only while the locale is not "C".
  ASSERT_EQ(::setenv("LANGUAGE", "qaa", 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);

  // Each module's own way of looking a text up. The adapter drivers without texts of their own
  // have their domain only.
  struct Case {
    std::string domain;
    std::function<std::string(std::string_view)> lookUp;
  };
  auto in = [](std::string_view domain) {
    return [domain](std::string_view english) { return CANLocalization::text(domain, english); };
  };
  const Case cases[] = {
      {"Rundle_CANCore", in(CANCore::Strings::domain)},
      {"Rundle_CANable", in(CANable::Strings::domain)},
      {"Rundle_CANdapter", in("Rundle_CANdapter")},
      {"Rundle_CSSCAN", in(CSSCAN::Strings::domain)},
      {"Rundle_Korlan", in("Rundle_Korlan")},
      {"Rundle_PCANUSB", in("Rundle_PCANUSB")},
      {"Rundle_Rundle", in(Rundle::Strings::domain)},
      {"PellixKit_PellixCannelloni", [](std::string_view e) { return PellixCannelloni::moduleString(e); }},
      {"PellixKit_PellixBroker", [](std::string_view e) { return PellixBroker::moduleString(e); }},
      {"PellixKit_PellixClient", [](std::string_view e) { return PellixClient::moduleString(e); }},
      {"PellixKit_PellixCLI", [](std::string_view e) { return PellixCLI::moduleString(e); }},
      {"PellixKit_PellixUI", [](std::string_view e) { return PellixUI::moduleString(e); }},
      {"Pellix", [](std::string_view e) { return PellixApp::appString(e, "A test text"); }},
  };

  const fs::path builtCatalogues = fs::read_symlink("/proc/self/exe").parent_path() / "locale";
  std::set<std::string> domains;
  for (const Case& c : cases) {
    domains.insert(c.domain);
    EXPECT_TRUE(fs::is_regular_file(builtCatalogues / "qaa" / "LC_MESSAGES" / (c.domain + ".mo"))) << c.domain;
    const std::string translated = std::string(probe).append(": ").append(c.domain);
    EXPECT_EQ(c.lookUp(probe), translated) << c.domain;
    EXPECT_EQ(CANLocalization::resourceFolder(c.domain), builtCatalogues) << c.domain;
  }
  // Every domain the build compiles catalogues for is one of these.
  EXPECT_EQ(split(PELLIX_TEXT_DOMAINS), domains);

  std::setlocale(LC_ALL, "C");
  ::unsetenv("LANGUAGE");
}

}  // namespace
