// `make install` and `make uninstall` as the README offers them: as a user with sudo they run
// what writes outside the user's folders through sudo, as `make deps` does; the udev rules go to
// /etc/udev/rules.d and udev hears of them only when they changed (and never inside a DESTDIR),
// and then only for the adapters' subsystems; uninstalling takes away the files and the folders
// the install made, and no other.
// Nothing here touches the machine: the install is staged (DESTDIR), and the live udev rules
// folder is a private one in a mount namespace of the test's own, with a stand-in udevadm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "InstallingUser.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::readFile;
using PellixTesting::TempDir;
using PellixTesting::ToolResult;
namespace fs = std::filesystem;

namespace {

// A command on PATH that appends its name and arguments to `log`, then runs its arguments.
void writeStandIn(const fs::path& file, const fs::path& log, bool runsItsArguments) {
  std::ofstream(file) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << log.string() << "'\n"
                      << (runsItsArguments ? "exec \"$@\"\n" : "");
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

TEST(MakeInstall, AUserWithSudoInstallsAndUninstallsThroughSudoAsMakeDepsDoes) {
  if (fs::path(PELLIX_BUILD_DIR) != fs::path(PELLIX_SOURCE_DIR) / "build")
    GTEST_SKIP() << "the Makefile installs build/, and this test runs from " << PELLIX_BUILD_DIR;
  TempDir root;
  ::chmod(root.path().c_str(), 0777);
  const fs::path bin = fs::path(root.path()) / "bin", log = fs::path(root.path()) / "log";
  const fs::path stage = fs::path(root.path()) / "stage";
  fs::create_directories(bin);
  writeStandIn(bin / "sudo", log, true);
  std::ofstream(log).close();
  ::chmod(log.c_str(), 0666);
  // `make install` writes its lists of installed files and made folders into the build folder,
  // which belongs to the user who builds; the root-owned build of CI hands them to the user
  // first. Whatever the test installs, the lists the user had are put back as they were.
  const fs::path manifest = fs::path(PELLIX_BUILD_DIR) / "install_manifest.txt";
  const fs::path folders = fs::path(PELLIX_BUILD_DIR) / "install_folders.txt";
  const bool hadManifest = fs::exists(manifest);
  const std::string usersManifest = readFile(manifest);
  {
    const PellixTesting::KeptFile keptManifest(manifest), keptFolders(folders);
    for (const fs::path& list : {manifest, folders}) {
      std::ofstream(list, std::ios::trunc).close();
      ASSERT_EQ(::chown(list.c_str(), PellixTesting::installingUser(), static_cast<gid_t>(-1)), 0) << list;
    }

    // The build itself is up to date (-o build); a user who is not root runs the rest.
    auto makeAsUser = [&](const std::string& target) {
      const std::string command = std::string("PATH='") + bin.string() + "':\"$PATH\" make -C '" + PELLIX_SOURCE_DIR +
                                  "' -o build " + target + " DESTDIR='" + stage.string() + "'";
      const auto asUser = PellixTesting::asInstallingUser("/bin/sh", {"-c", command});
      return PellixTesting::runTool(asUser.program, asUser.args, {}, 300s);
    };
    const ToolResult installed = makeAsUser("install");
    ASSERT_EQ(installed.status, 0) << installed;

    std::string calls = readFile(log);
    EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " cmake --install build\n"), std::string::npos) << calls;
    EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " scripts/install-udev-rules\n"), std::string::npos)
        << calls;
    EXPECT_TRUE(fs::is_regular_file(stage / "usr/local/bin/pellixctl"));
    EXPECT_EQ(readFile(stage / "etc/udev/rules.d/70-pellix-adapters.rules"),
              readFile(fs::path(PELLIX_SOURCE_DIR) / "Rundle/udev/70-pellix-adapters.rules"));

    // Uninstalling takes away every file and every folder the install made: here the stage itself.
    const ToolResult uninstalled = makeAsUser("uninstall");
    ASSERT_EQ(uninstalled.status, 0) << uninstalled;
    calls = readFile(log);
    EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " scripts/uninstall build\n"), std::string::npos)
        << calls;
    EXPECT_FALSE(fs::exists(stage)) << uninstalled;
    EXPECT_TRUE(fs::is_directory(bin));
  }
  EXPECT_EQ(fs::exists(manifest), hadManifest);
  EXPECT_EQ(readFile(manifest), usersManifest);
}

TEST(MakeInstall, UninstallingLeavesTheFoldersThatWereThereAndTheirOtherFiles) {
  // A stage where the prefix's folders already exist, one with a file of someone else.
  TempDir root;
  const fs::path stage = fs::path(root.path()) / "stage";
  const fs::path build = fs::path(root.path()) / "build";
  const fs::path theirs = stage / "usr/local/share/theirs.txt";
  fs::create_directories(stage / "usr/local/bin");
  fs::create_directories(stage / "usr/local/share");
  fs::create_directories(build);
  std::ofstream(theirs) << "theirs";
  const std::string script = std::string(PELLIX_SOURCE_DIR) + "/scripts/install-folders";
  const fs::path snapshot = fs::path(root.path()) / "snapshot";
  const PellixTesting::Environment env{{"DESTDIR", stage.string()}};
  ASSERT_EQ(PellixTesting::runTool(script, {"before", snapshot.string(), (stage / "usr/local").string(),
                                            (stage / "etc/udev/rules.d").string()}, {}, 60s)
                .status,
            0);
  // What an install would write: a program in an existing folder, an entry in a new one.
  fs::create_directories(stage / "usr/local/share/applications");
  std::ofstream(stage / "usr/local/bin/pellixctl") << "program";
  std::ofstream(stage / "usr/local/share/applications/com.larkmoor.Pellix.desktop") << "entry";
  std::ofstream(build / "install_manifest.txt")
      << "/usr/local/bin/pellixctl\n/usr/local/share/applications/com.larkmoor.Pellix.desktop";
  const std::string installed = (stage / "usr/local/bin/pellixctl").string() + "\n" +
                                (stage / "usr/local/share/applications/com.larkmoor.Pellix.desktop").string() + "\n";
  const ToolResult recorded = PellixTesting::runTool(
      "/bin/sh", {"-c", "printf '%s' '" + installed + "' | '" + script + "' after '" + snapshot.string() + "' '" +
                            (build / "install_folders.txt").string() + "'"},
      {}, 60s);
  ASSERT_EQ(recorded.status, 0) << recorded;
  EXPECT_EQ(readFile(build / "install_folders.txt"), (stage / "usr/local/share/applications").string() + "\n");

  const ToolResult removed =
      PellixTesting::runTool(std::string(PELLIX_SOURCE_DIR) + "/scripts/uninstall", {build.string()}, env, 60s);
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_FALSE(fs::exists(stage / "usr/local/bin/pellixctl"));
  EXPECT_FALSE(fs::exists(stage / "usr/local/share/applications"));
  EXPECT_TRUE(fs::is_directory(stage / "usr/local/bin"));
  EXPECT_EQ(readFile(theirs), "theirs");
}

TEST(MakeInstall, UdevIsNeverToldOfRulesInstalledIntoADestdir) {
  TempDir root;
  const fs::path bin = fs::path(root.path()) / "bin", log = fs::path(root.path()) / "log";
  const fs::path stage = fs::path(root.path()) / "stage";
  fs::create_directories(bin);
  writeStandIn(bin / "udevadm", log, false);
  std::ofstream(log).close();
  const PellixTesting::Environment env{{"DESTDIR", stage.string()},
                                       {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};
  const std::string script = std::string(PELLIX_SOURCE_DIR) + "/scripts/install-udev-rules";
  const fs::path rules = stage / "etc/udev/rules.d/70-pellix-adapters.rules";

  const ToolResult installed = PellixTesting::runTool(script, {}, env, 60s);
  ASSERT_EQ(installed.status, 0) << installed;
  EXPECT_TRUE(fs::is_regular_file(rules));
  std::ofstream(rules, std::ios::app) << "# edited\n";  // a change, which outside a DESTDIR udev hears of
  const ToolResult changed = PellixTesting::runTool(script, {}, env, 60s);
  ASSERT_EQ(changed.status, 0) << changed;
  const ToolResult removed = PellixTesting::runTool(script, {"--remove"}, env, 60s);
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_FALSE(fs::exists(rules));
  EXPECT_EQ(readFile(log), "");
}

TEST(MakeInstall, UdevHearsOnlyOfChangedRulesAndOnlyForTheAdaptersSubsystems) {
  TempDir root;
  const fs::path bin = fs::path(root.path()) / "bin", log = fs::path(root.path()) / "log";
  fs::create_directories(bin);
  writeStandIn(bin / "udevadm", log, false);
  std::ofstream(log).close();

  // In a mount namespace of its own, /etc is an empty private folder.
  const std::string script = std::string("'") + PELLIX_SOURCE_DIR + "/scripts/install-udev-rules'";
  const std::string rules = "/etc/udev/rules.d/70-pellix-adapters.rules";
  const std::string steps = "mount -t tmpfs tmpfs /etc && export PATH='" + bin.string() + ":'\"$PATH\" && " +
                            script + " && echo == again && " + script + " && echo == changed && echo '# edited' > " +
                            rules + " && " + script + " && cat " + rules + " && echo == removed && " + script +
                            " --remove && " + script + " --remove && test ! -e " + rules;
  std::vector<std::string> args{"--mount", "--map-root-user", "/bin/sh", "-c", steps};
  const ToolResult ran = PellixTesting::runTool(UNSHARE_PATH, args, {}, 60s);
  ASSERT_EQ(ran.status, 0) << ran;

  const std::string told = "udevadm control --reload-rules\nudevadm trigger --subsystem-match=usb --subsystem-match=tty\n";
  // The first install, the change and the removal; not the second run, nor the second removal.
  EXPECT_EQ(readFile(log), told + told + told);
  EXPECT_NE(ran.out.find("== again\n-- Up-to-date: " + rules + "\n== changed\n-- Installing: " + rules),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find(readFile(fs::path(PELLIX_SOURCE_DIR) / "Rundle/udev/70-pellix-adapters.rules") +
                         "== removed\n-- Removed: " + rules + "\n"),
            std::string::npos)
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with("-- Not installed: " + rules + "\n")) << ran.out;
}

}  // namespace
