// `make install` and `make uninstall` as the README offers them: as a user with sudo they run
// what writes outside the user's folders through sudo, as `make deps` does; the udev rules go to
// /etc/udev/rules.d and udev hears of them only when they changed (and never inside a DESTDIR),
// and then only for the adapters' subsystems; uninstalling takes away the files and the folders
// the install with the same DESTDIR made, and no other, whatever was installed since, and names
// what it did.
// Nothing here touches the machine: the install is staged (DESTDIR), and the live udev rules
// folder, like a file system mounted below the prefix, is a private one in a mount namespace of
// the test's own, with a stand-in udevadm or none.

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
    for (const fs::path& list : {manifest_, files_, folders_, places_}) {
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
  const fs::path places_ = fs::path(PELLIX_BUILD_DIR) / "install_places.txt";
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

  // Uninstalled again, the stage has nothing left to take away, and says so; a stage that was
  // never installed may have been installed with another DESTDIR, and that run fails.
  const ToolResult again = make("uninstall", first);
  EXPECT_EQ(again.status, 0) << again;
  EXPECT_NE(again.out.find("\n-- Nothing is installed under " + (first / "usr/local").string() + " or at " +
                           (first / "etc/udev/rules.d/70-pellix-adapters.rules").string() + " any more\n"),
            std::string::npos)
      << again;
  const fs::path never = place("never");
  const ToolResult elsewhere = make("uninstall", never);
  EXPECT_NE(elsewhere.status, 0) << elsewhere;
  EXPECT_NE(elsewhere.err.find("records nothing that `make install` put under " + (never / "usr/local").string() +
                               " or at " + (never / "etc/udev/rules.d/70-pellix-adapters.rules").string() +
                               ": nothing to take away (was it installed with another DESTDIR or prefix?)"),
            std::string::npos)
      << elsewhere;
  EXPECT_EQ(filesUnder(second), secondFiles);
  EXPECT_EQ(filesUnder(prefix), prefixFiles);

  const ToolResult last = make("uninstall", second);
  EXPECT_EQ(last.status, 0) << last;
  EXPECT_FALSE(fs::exists(second)) << last;
  EXPECT_EQ(filesUnder(prefix), prefixFiles);
  EXPECT_EQ(readFile(files_), "");
  EXPECT_EQ(readFile(folders_), "");
}

// Runs the shell `steps` as root of a user and mount namespace of their own: what they mount
// is theirs alone and goes with them.
ToolResult inMountNamespace(const std::string& steps, const PellixTesting::Environment& env = {}) {
  return PellixTesting::runTool(UNSHARE_PATH, {"--mount", "--map-root-user", "/bin/sh", "-c", steps}, env, 60s);
}

std::string shellQuoted(const fs::path& path) { return "'" + path.string() + "'"; }

// `make install` of a few files into a stage, recorded as the Makefile records it, and `make
// uninstall`: each a shell script, which a mount namespace can run too.
class RecordedInstall : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(build_); }

  // Takes the snapshot, writes each of `files` (below the prefix /usr/local, as `cmake --install`
  // lists them) under the stage and records them.
  std::string install(const std::vector<std::string>& files) const {
    std::string listed, written;
    for (const std::string& file : files) {
      listed += file + "\n";
      const fs::path path = stage_ / fs::path(file).relative_path();
      written += "mkdir -p " + shellQuoted(path.parent_path()) + " && echo installed > " + shellQuoted(path) + " && ";
    }
    const std::string record = "printf '" + listed + "' | " + shellQuoted(script("install-record"));
    return record + " before " + shellQuoted(snapshot_) + " && " + written + record + " after " +
           shellQuoted(snapshot_) + " " + shellQuoted(build_) + " /usr/local";
  }
  std::string uninstall() const {
    return shellQuoted(script("uninstall")) + " " + shellQuoted(build_) + " /usr/local";
  }
  PellixTesting::Environment environment() const { return {{"DESTDIR", stage_.string()}}; }
  ToolResult run(const std::string& steps) const {
    return PellixTesting::runTool("/bin/sh", {"-c", steps}, environment(), 60s);
  }
  static fs::path script(const std::string& name) { return fs::path(PELLIX_SOURCE_DIR) / "scripts" / name; }

  TempDir root_;
  const fs::path base_ = root_.path();
  const fs::path stage_ = base_ / "stage", build_ = base_ / "build", snapshot_ = base_ / "snapshot";
  const fs::path applications_ = stage_ / "usr/local/share/applications";
  const std::string entry_ = "/usr/local/share/applications/com.larkmoor.Pellix.desktop";
};

TEST_F(RecordedInstall, UninstallingLeavesTheFoldersThatWereThereAndTheirOtherFiles) {
  // A stage where the prefix's folders already exist, one with a file of someone else; the
  // install writes a program in an existing folder, an entry in a new one.
  const fs::path theirs = stage_ / "usr/local/share/theirs.txt";
  fs::create_directories(stage_ / "usr/local/bin");
  fs::create_directories(stage_ / "usr/local/share");
  std::ofstream(theirs) << "theirs";
  const ToolResult recorded = run(install({"/usr/local/bin/pellixctl", entry_}));
  ASSERT_EQ(recorded.status, 0) << recorded;
  EXPECT_EQ(readFile(build_ / "install_files.txt"), (stage_ / "usr/local/bin/pellixctl").string() + "\n" +
                                                       (applications_ / "com.larkmoor.Pellix.desktop").string() + "\n");
  EXPECT_EQ(readFile(build_ / "install_folders.txt"), applications_.string() + "\n");

  const ToolResult removed = run(uninstall());
  ASSERT_EQ(removed.status, 0) << removed;
  EXPECT_FALSE(fs::exists(stage_ / "usr/local/bin/pellixctl"));
  EXPECT_FALSE(fs::exists(applications_));
  EXPECT_TRUE(fs::is_directory(stage_ / "usr/local/bin"));
  EXPECT_EQ(readFile(theirs), "theirs");
}

TEST_F(RecordedInstall, AFolderKeptForAUsersFileGoesWithTheUninstallAfterThatFileWent) {
  // Every folder on the way is the install's: the stage did not exist. Those below the prefix
  // that stay are named.
  ASSERT_EQ(run(install({entry_})).status, 0);
  std::ofstream(applications_ / "mine.desktop") << "mine";
  const ToolResult kept = run(uninstall());
  EXPECT_EQ(kept.status, 0) << kept;
  EXPECT_EQ(filesUnder(stage_), std::set<std::string>{(applications_ / "mine.desktop").string()});
  std::string named = "-- Removed: " + (applications_ / "com.larkmoor.Pellix.desktop").string() + "\n";
  for (const fs::path& folder : {applications_, applications_.parent_path(), stage_ / "usr/local"})
    named += "-- Kept: " + folder.string() + "/ (Directory not empty)\n";
  EXPECT_EQ(kept.out, named) << kept;

  fs::remove(applications_ / "mine.desktop");
  const ToolResult removed = run(uninstall());
  EXPECT_EQ(removed.status, 0) << removed;
  std::string folders;
  for (fs::path folder = applications_; folder != base_; folder = folder.parent_path())
    folders += "-- Removed: " + folder.string() + "/\n";
  EXPECT_EQ(removed.out, folders) << removed;
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(fs::exists(stage_));
  EXPECT_EQ(readFile(build_ / "install_folders.txt"), "");
}

TEST_F(RecordedInstall, AFolderThatWasThereOnAFileSystemMountedBelowThePrefixStays) {
  if (const ToolResult probe = inMountNamespace("true"); probe.status != 0)
    GTEST_SKIP() << "this user gets no mount namespace of its own: " << probe;
  // The stage's share/ is a file system of its own, with applications/ in it before the install;
  // the install writes there and into a folder it makes on that file system.
  const fs::path share = stage_ / "usr/local/share";
  fs::create_directories(share);
  const ToolResult ran = inMountNamespace(
      "mount -t tmpfs tmpfs " + shellQuoted(share) + " && mkdir " + shellQuoted(applications_) + " && " +
          install({entry_, "/usr/local/share/locale/qaa/LC_MESSAGES/Rundle_CANCore.mo"}) + " && cp " +
          shellQuoted(build_ / "install_folders.txt") + " " + shellQuoted(base_ / "recorded") + " && " +
          uninstall() + " && ls -A " + shellQuoted(share) + " > " + shellQuoted(base_ / "left"),
      environment());
  ASSERT_EQ(ran.status, 0) << ran;
  EXPECT_EQ(readFile(base_ / "recorded"), (share / "locale").string() + "\n" + (share / "locale/qaa").string() +
                                              "\n" + (share / "locale/qaa/LC_MESSAGES").string() + "\n");
  EXPECT_EQ(readFile(base_ / "left"), "applications\n") << ran;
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

TEST(MakeInstall, WithoutUdevOnlyInstallingAdvisesToPlugTheAdaptersInAgain) {
  if (const ToolResult probe = inMountNamespace("true"); probe.status != 0)
    GTEST_SKIP() << "this user gets no mount namespace of its own: " << probe;
  // In a mount namespace of its own, /etc is an empty private folder; PATH holds what the script
  // needs and no udevadm.
  TempDir root;
  const fs::path bin = fs::path(root.path()) / "bin";
  fs::create_directories(bin);
  const std::string script = shellQuoted(fs::path(PELLIX_SOURCE_DIR) / "scripts/install-udev-rules");
  const std::string steps = "for tool in bash dirname basename rm cmp install; do ln -s \"$(command -v $tool)\" " +
                            shellQuoted(bin) + "; done && mount -t tmpfs tmpfs /etc && export PATH=" +
                            shellQuoted(bin) + " && " + script + " && echo == removing >&2 && " + script + " --remove";
  const ToolResult ran = inMountNamespace(steps);
  ASSERT_EQ(ran.status, 0) << ran;
  const std::string rules = "/etc/udev/rules.d/70-pellix-adapters.rules";
  EXPECT_EQ(ran.out, "-- Installing: " + rules + "\n-- Removed: " + rules + "\n");
  EXPECT_EQ(ran.err, "udevadm not found: plug the adapters in again once udev runs\n== removing\n");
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
  const ToolResult ran = inMountNamespace(steps);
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
