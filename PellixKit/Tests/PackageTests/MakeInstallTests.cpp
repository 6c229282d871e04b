// `make install` and `make uninstall` as the README offers them: as a user with sudo they run
// what writes outside the user's folders through sudo, as `make deps` does; the udev rules go to
// /etc/udev/rules.d and udev hears of them only when they changed (and never inside a DESTDIR),
// and then only for the adapters' subsystems; uninstalling takes away the files and the folders
// the install with the same DESTDIR made, and no other, whatever was installed since.
// Nothing here touches the machine: the install is staged (DESTDIR), and the live udev rules
// folder is a private one in a mount namespace of the test's own, with a stand-in udevadm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "InstallingUser.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::filesUnder;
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

// `make install` and `make uninstall` of this build run by a user who is not root, with a
// stand-in sudo that logs its calls, into places under a folder of the test's own.
class MakeInstallAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::path(PELLIX_BUILD_DIR) != fs::path(PELLIX_SOURCE_DIR) / "build")
      GTEST_SKIP() << "the Makefile installs build/, and this test runs from " << PELLIX_BUILD_DIR;
    ::chmod(root_.path().c_str(), 0777);
    fs::create_directories(bin_);
    writeStandIn(bin_ / "sudo", log_, true);
    std::ofstream(log_).close();
    ::chmod(log_.c_str(), 0666);
    // `make install` writes its lists into the build folder, which belongs to the user who
    // builds; the root-owned build of CI hands them to the user first. Whatever the test
    // installs, the lists the user had are put back as they were.
    for (const fs::path& list : {manifest_, files_, folders_}) {
      usersLists_.push_back({list, fs::exists(list), readFile(list), std::make_unique<PellixTesting::KeptFile>(list)});
      std::ofstream(list, std::ios::trunc).close();
      ASSERT_EQ(::chown(list.c_str(), PellixTesting::installingUser(), static_cast<gid_t>(-1)), 0) << list;
    }
  }

  void TearDown() override {
    for (UsersList& list : usersLists_) {
      list.kept.reset();
      EXPECT_EQ(fs::exists(list.path), list.existed) << list.path;
      EXPECT_EQ(readFile(list.path), list.text) << list.path;
    }
  }

  fs::path place(const std::string& name) const { return fs::path(root_.path()) / name; }

  // The build itself is up to date (-o build); a user who is not root runs the rest.
  ToolResult make(const std::string& target, const fs::path& stage) const {
    const std::string command = std::string("PATH='") + bin_.string() + "':\"$PATH\" make -C '" + PELLIX_SOURCE_DIR +
                                "' -o build " + target + " DESTDIR='" + stage.string() + "'";
    return PellixTesting::runAsUser("/bin/sh", {"-c", command});
  }
  // The README's command for a prefix of the user's own.
  ToolResult installUnder(const fs::path& prefix) const {
    return PellixTesting::runAsUser(CMAKE_COMMAND_PATH, {"--install", PELLIX_BUILD_DIR, "--prefix", prefix.string()});
  }

  TempDir root_;
  const fs::path bin_ = place("bin"), log_ = place("log");
  const fs::path manifest_ = fs::path(PELLIX_BUILD_DIR) / "install_manifest.txt";
  const fs::path files_ = fs::path(PELLIX_BUILD_DIR) / "install_files.txt";
  const fs::path folders_ = fs::path(PELLIX_BUILD_DIR) / "install_folders.txt";
  struct UsersList {
    fs::path path;
    bool existed;
    std::string text;
    std::unique_ptr<PellixTesting::KeptFile> kept;
  };
  std::vector<UsersList> usersLists_;
};

TEST_F(MakeInstallAsUser, AUserWithSudoInstallsAndUninstallsThroughSudoAsMakeDepsDoes) {
  const fs::path stage = place("stage");
  const ToolResult installed = make("install", stage);
  ASSERT_EQ(installed.status, 0) << installed;

  std::string calls = readFile(log_);
  EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " cmake --install build\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " scripts/install-udev-rules\n"), std::string::npos)
      << calls;
  EXPECT_TRUE(fs::is_regular_file(stage / "usr/local/bin/pellixctl"));
  EXPECT_EQ(readFile(stage / "etc/udev/rules.d/70-pellix-adapters.rules"),
            readFile(fs::path(PELLIX_SOURCE_DIR) / "Rundle/udev/70-pellix-adapters.rules"));

  // Uninstalling takes away every file and every folder the install made: here the stage itself.
  const ToolResult uninstalled = make("uninstall", stage);
  ASSERT_EQ(uninstalled.status, 0) << uninstalled;
  calls = readFile(log_);
  EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " scripts/uninstall build /usr/local\n"),
            std::string::npos)
      << calls;
  EXPECT_FALSE(fs::exists(stage)) << uninstalled;
  EXPECT_TRUE(fs::is_directory(bin_));
}

TEST_F(MakeInstallAsUser, UninstallingAStageTakesAwayThatStageAloneWhateverWasInstalledSince) {
  // Two staged installs, then the README's prefix install, which rewrites the build folder's
  // list of installed files.
  const fs::path first = place("first"), second = place("second"), prefix = place("prefix");
  for (const fs::path& stage : {first, second}) {
    const ToolResult installed = make("install", stage);
    ASSERT_EQ(installed.status, 0) << installed;
  }
  const ToolResult underPrefix = installUnder(prefix);
  ASSERT_EQ(underPrefix.status, 0) << underPrefix;
  const auto secondFiles = filesUnder(second), prefixFiles = filesUnder(prefix);
  ASSERT_TRUE(secondFiles.contains((second / "usr/local/bin/pellixctl").string()));
  ASSERT_TRUE(secondFiles.contains((second / "etc/udev/rules.d/70-pellix-adapters.rules").string()));
  ASSERT_TRUE(prefixFiles.contains((prefix / "bin/pellixctl").string()));

  const ToolResult uninstalled = make("uninstall", first);
  EXPECT_EQ(uninstalled.status, 0) << uninstalled;
  EXPECT_EQ(filesUnder(first), std::set<std::string>()) << uninstalled;
  EXPECT_FALSE(fs::exists(first)) << uninstalled;
  EXPECT_EQ(filesUnder(second), secondFiles);
  EXPECT_EQ(filesUnder(prefix), prefixFiles);
  // The record holds the other stage's files alone, and none of the prefix install's.
  std::string listed;
  for (const std::string& file : secondFiles) listed += file + "\n";
  EXPECT_EQ(readFile(files_), listed);

  // Uninstalled again, the stage has nothing left to take away, and says so.
  const ToolResult again = make("uninstall", first);
  EXPECT_NE(again.status, 0) << again;
  EXPECT_NE(again.err.find("records nothing that `make install` put under " + (first / "usr/local").string()),
            std::string::npos)
      << again;
  EXPECT_EQ(filesUnder(second), secondFiles);
  EXPECT_EQ(filesUnder(prefix), prefixFiles);

  const ToolResult last = make("uninstall", second);
  EXPECT_EQ(last.status, 0) << last;
  EXPECT_FALSE(fs::exists(second)) << last;
  EXPECT_EQ(filesUnder(prefix), prefixFiles);
  EXPECT_EQ(readFile(files_), "");
  EXPECT_EQ(readFile(folders_), "");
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
  const std::string script = std::string(PELLIX_SOURCE_DIR) + "/scripts/install-record";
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
  const ToolResult recorded = PellixTesting::runTool(
      "/bin/sh",
      {"-c", "printf '/usr/local/bin/pellixctl\\n/usr/local/share/applications/com.larkmoor.Pellix.desktop' | '" + script +
                 "' after '" + snapshot.string() + "' '" + build.string() + "'"},
      env, 60s);
  ASSERT_EQ(recorded.status, 0) << recorded;
  EXPECT_EQ(readFile(build / "install_files.txt"),
            (stage / "usr/local/bin/pellixctl").string() + "\n" +
                (stage / "usr/local/share/applications/com.larkmoor.Pellix.desktop").string() + "\n");
  EXPECT_EQ(readFile(build / "install_folders.txt"), (stage / "usr/local/share/applications").string() + "\n");

  const ToolResult removed = PellixTesting::runTool(std::string(PELLIX_SOURCE_DIR) + "/scripts/uninstall",
                                                    {build.string(), "/usr/local"}, env, 60s);
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_FALSE(fs::exists(stage / "usr/local/bin/pellixctl"));
  EXPECT_FALSE(fs::exists(stage / "usr/local/share/applications"));
  EXPECT_TRUE(fs::is_directory(stage / "usr/local/bin"));
  EXPECT_EQ(readFile(theirs), "theirs");
}

TEST(MakeInstall, UninstallingFollowsNoLinkAndNoPathOutOfItsPlace) {
  // A record as a user could leave it: the stage's own files, a file of another stage, one
  // reached through a link the user put below the prefix, one whose path climbs out of it, and
  // another rules file.
  TempDir root;
  const fs::path base = root.path(), stage = base / "stage", other = base / "other", build = base / "build";
  for (const fs::path& folder : {stage / "usr/local/bin", stage / "etc/udev/rules.d", other / "usr/local/bin",
                                 base / "outside", build})
    fs::create_directories(folder);
  fs::create_directory_symlink(base / "outside", stage / "usr/local/share");
  struct Line {
    fs::path path;  // as the record names it
    fs::path file;  // the file that path reaches
    bool removed;
  };
  const Line lines[] = {
      {stage / "usr/local/bin/pellixctl", stage / "usr/local/bin/pellixctl", true},
      {stage / "etc/udev/rules.d/70-pellix-adapters.rules", stage / "etc/udev/rules.d/70-pellix-adapters.rules", true},
      {stage / "etc/udev/rules.d/10-theirs.rules", stage / "etc/udev/rules.d/10-theirs.rules", false},
      {other / "usr/local/bin/pellixctl", other / "usr/local/bin/pellixctl", false},
      {stage / "usr/local/share/through-link.txt", base / "outside/through-link.txt", false},
      {(stage / "usr/local/bin/../../../../outside/climbing.txt").string(), base / "outside/climbing.txt", false},
  };
  std::string record;
  for (const Line& line : lines) {
    std::ofstream(line.file) << "installed";
    ASSERT_TRUE(fs::equivalent(line.path, line.file)) << line.path;
    record += line.path.string() + "\n";
  }
  std::ofstream(build / "install_files.txt") << record;
  std::ofstream(build / "install_folders.txt") << (stage / "usr/local/bin").string() << "\n"
                                               << (other / "usr/local/bin").string() << "\n";

  const ToolResult removed = PellixTesting::runTool(std::string(PELLIX_SOURCE_DIR) + "/scripts/uninstall",
                                                    {build.string(), "/usr/local"}, {{"DESTDIR", stage.string()}}, 60s);
  EXPECT_EQ(removed.status, 1) << removed;
  std::string kept;
  for (const Line& line : lines) {
    EXPECT_EQ(fs::exists(line.file), !line.removed) << line.path;
    if (!line.removed) kept += line.path.string() + "\n";
  }
  EXPECT_NE(removed.err.find("-- Left alone: " + (stage / "usr/local/share/through-link.txt").string() + " (" +
                             (stage / "usr/local/share").string() + " is a symbolic link)"),
            std::string::npos)
      << removed;
  EXPECT_NE(removed.err.find("-- Left alone: " + lines[5].path.string() + " (not a plain absolute path)"),
            std::string::npos)
      << removed;
  // What was not taken away stays in the record (sorted as the record keeps it).
  std::set<std::string> keptSorted;
  for (const Line& line : lines)
    if (!line.removed) keptSorted.insert(line.path.string());
  std::string expected;
  for (const std::string& line : keptSorted) expected += line + "\n";
  EXPECT_EQ(readFile(build / "install_files.txt"), expected);
  EXPECT_FALSE(fs::exists(stage / "usr/local/bin"));
  EXPECT_EQ(readFile(build / "install_folders.txt"), (other / "usr/local/bin").string() + "\n");
  EXPECT_TRUE(fs::is_symlink(stage / "usr/local/share"));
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
