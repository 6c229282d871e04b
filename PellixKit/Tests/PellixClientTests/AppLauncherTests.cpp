/*
 * Tests how the client finds an application's desktop entry, turns it into an argument list and
 * refuses to launch as root. The cases build up from splitting one Exec line, through reading an
 * entry's text, to walking the data directories. Most of them pass a made-up LaunchEnvironment
 * directly, but launchApplication reads the one set by setEnvironmentForTesting, which outlasts
 * the test that sets it unless it is reset.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "FakeBroker.h"
#include "PellixClient/AppLauncher.h"
#include "TestSupport/ExitWhileInUse.h"

using PellixClient::LaunchEnvironment;
using PellixTesting::TempDir;

namespace {

using Args = std::vector<std::string>;

// The lambda owns a copy of the map, so lookups stay valid after this function returns. An absent
// result stands for an unset variable. The refusal of root is off here, and tests that concern it
// switch it on.
LaunchEnvironment environmentWith(std::map<std::string, std::string> variables) {
  LaunchEnvironment environment;
  environment.variable = [variables](const std::string& name) -> std::optional<std::string> {
    if (auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  };
  environment.uid = geteuid();
  environment.refuseRoot = false;
  return environment;
}

// The temporary stream closes at the end of its statement, so the text is written before the mode
// is set. The explicit chmod matters because the umask limits the mode of a new file: with 022, a
// 0666 file would come out as 0644 and the writable case would test nothing.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

}  // namespace

TEST(DesktopEntry, ExecSplittingQuotingAndFieldCodes) {
  struct Case {
    const char* exec;
    std::optional<Args> argv;
  };
  // Two layers of escapes are undone in turn, first those of the entry's string value and then
  // those of the quotes. The four backslashes in "back\\\\slash" become two and then one. Field
  // codes vanish, even inside an argument, so "--file=%f" leaves "--file=", while "%%" gives one
  // percent sign. A line that leaves no arguments, such as "%U" alone, yields no result.
  const Case cases[] = {
      {"pellix", Args{"pellix"}},
      {"/opt/Pellix/bin/pellix --tray %U", Args{"/opt/Pellix/bin/pellix", "--tray"}},
      {"\"/opt/My Apps/pellix\" \"two words\" %f %F %u %i %c %k", Args{"/opt/My Apps/pellix", "two words"}},
      {R"(app "a \"quoted\" word" "back\\\\slash" "dollar \$HOME")",
       Args{"app", "a \"quoted\" word", "back\\slash", "dollar $HOME"}},
      {"app --file=%f 100%%", Args{"app", "--file=", "100%"}},
      {"app\\sx", Args{"app", "x"}},  // "\s" is a blank, and blanks separate
      {"  app   spaced  ", Args{"app", "spaced"}},
      {"\"unterminated", std::nullopt},
      {"%U", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    EXPECT_EQ(PellixClient::splitExec(c.exec), c.argv);
  }
}

TEST(DesktopEntry, ParsesTheMainGroupOnly) {
  EXPECT_EQ(PellixClient::parseDesktopEntry("[Desktop Entry]\nType=Application\nName=Pellix\nExec=pellix %U\n"),
            Args{"pellix"});
  // Keys count only up to the next group header, so the action's Exec=b does not replace Exec=a.
  // The entry has no Type and is still accepted, whereas Type=Link is refused below.
  EXPECT_EQ(PellixClient::parseDesktopEntry("# c\n[Desktop Entry]\nExec=a\n[Desktop Action x]\nExec=b\n"), Args{"a"});
  EXPECT_EQ(PellixClient::parseDesktopEntry("[Desktop Action x]\nExec=b\n"), std::nullopt);
  EXPECT_EQ(PellixClient::parseDesktopEntry("[Desktop Entry]\nExec=a\nHidden=true\n"), std::nullopt);
  EXPECT_EQ(PellixClient::parseDesktopEntry("[Desktop Entry]\nType=Link\nExec=a\n"), std::nullopt);
  EXPECT_EQ(PellixClient::parseDesktopEntry("[Desktop Entry]\nName=no exec\n"), std::nullopt);
}

TEST(DesktopEntry, SearchOrderAndFileChecks) {
  TempDir dir;
  const std::string home = dir / "home";
  const std::string data1 = dir / "data1";
  const std::string data2 = dir / "data2";
  for (const auto& d : {home, data1, data2}) std::filesystem::create_directories(d + "/applications");
  // The relative element in the middle must drop out, which leaves three directories in order of
  // priority.
  const auto environment = environmentWith({{"XDG_DATA_HOME", home}, {"XDG_DATA_DIRS", data1 + ":relative:" + data2}});
  EXPECT_EQ(PellixClient::desktopEntryDirectories(environment),
            (Args{home + "/applications", data1 + "/applications", data2 + "/applications"}));
  const std::string name = "com.larkmoor.Pellix.desktop";

  EXPECT_EQ(PellixClient::findDesktopEntry(name, environment), std::nullopt);
  // Files are added from the lowest priority upwards, so each expectation shows the effect of the
  // file just written.
  writeFile(data2 + "/applications/" + name, "[Desktop Entry]\nExec=second\n");
  EXPECT_EQ(PellixClient::findDesktopEntry(name, environment)->argv, Args{"second"});
  // A group- or other-writable file is skipped; the search goes on.
  writeFile(data1 + "/applications/" + name, "[Desktop Entry]\nExec=writable\n", 0666);
  EXPECT_EQ(PellixClient::findDesktopEntry(name, environment)->argv, Args{"second"});
  // The user's own entry comes first; a hidden one means not installed.
  writeFile(home + "/applications/" + name, "[Desktop Entry]\nExec=mine\n");
  EXPECT_EQ(PellixClient::findDesktopEntry(name, environment)->argv, Args{"mine"});
  // Unlike a writable file, a hidden entry ends the search: the valid one in data2 is still there
  // but is not returned.
  writeFile(home + "/applications/" + name, "[Desktop Entry]\nExec=mine\nHidden=true\n");
  EXPECT_EQ(PellixClient::findDesktopEntry(name, environment), std::nullopt);

  // Without XDG variables: ~/.local/share and the standard system folders.
  const auto defaults = environmentWith({{"HOME", "/home/u"}});
  EXPECT_EQ(PellixClient::desktopEntryDirectories(defaults),
            (Args{"/home/u/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}));
}

TEST(DesktopEntry, WhereTheLibraryWasInstalledIsSearchedAfterTheXDGFolders) {
  auto environment = environmentWith({{"HOME", "/home/u"}, {"XDG_DATA_DIRS", "/usr/share"}});
  // The second folder repeats the XDG one apart from its trailing slash and must not be listed
  // twice, and the relative one is dropped. The ".." in the first is kept as written.
  environment.installedDataDirectories = {"/opt/pellix/bin/../share", "/usr/share/", "relative/share"};
  EXPECT_EQ(PellixClient::desktopEntryDirectories(environment),
            (Args{"/home/u/.local/share/applications", "/usr/share/applications", "/opt/pellix/bin/../share/applications"}));

  // The running program's own prefix comes first of them, then the configured one.
  const auto current = LaunchEnvironment::current();
  const auto program = std::filesystem::read_symlink("/proc/self/exe");
  // Stops the test before front() is called on an empty list, which would be undefined.
  ASSERT_FALSE(current.installedDataDirectories.empty());
  // Two steps up remove the file name and its folder, so a program at /a/bin/test gives /a/share.
  EXPECT_EQ(current.installedDataDirectories.front(), (program.parent_path().parent_path() / "share").string());
}

TEST(DesktopEntry, RootNeverLaunches) {
  // The user id is only pretended, so the test needs no root rights.
  auto environment = environmentWith({});
  environment.uid = 0;
  environment.refuseRoot = true;
  PellixClient::AppLauncher::setEnvironmentForTesting(environment);
  EXPECT_EQ(PellixClient::AppLauncher::launchApplication("com.larkmoor.Pellix.desktop"),
            PellixClient::AppLauncher::Result::refused);
  // Removes the override, which would otherwise make launches in later tests of this process look
  // like root's.
  PellixClient::AppLauncher::setEnvironmentForTesting(std::nullopt);
}

// A connection's detached connect thread may launch the application while a program exits; the
// environment set for tests is read then too.
TEST(AppLauncherAtExit, TheEnvironmentSetForTestsStaysUsableWhileTheProcessExits) {
  PellixTesting::expectUsableWhileExiting(
      [] { (void)PellixClient::AppLauncher::launchApplication("com.larkmoor.Pellix.desktop"); },
      [] {
        // Many texts longer than a string keeps in place: copying the environment takes most of
        // each use, so a use is under way whenever the exit takes it apart.
        std::map<std::string, std::string> variables;
        // The number keeps the keys distinct, since emplace drops duplicates and the map would end
        // up with a single entry.
        for (int i = 0; i < 10000; ++i) variables.emplace(std::string(40, 'v') + std::to_string(i), std::string(40, 'x'));
        auto environment = environmentWith(std::move(variables));
        // With root refused, the repeated launch calls never start a program.
        environment.uid = 0;
        environment.refuseRoot = true;
        PellixClient::AppLauncher::setEnvironmentForTesting(environment);
      });
}
