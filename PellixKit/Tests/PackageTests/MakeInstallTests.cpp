// `make install` as the README offers it: as a user with sudo it runs what writes outside the
// user's folders through sudo, as `make deps` does; the udev rules go to /etc/udev/rules.d and
// udev hears of them only when they changed, and then only for the adapters' subsystems.
// Nothing here touches the machine: the install is staged (DESTDIR), and the live udev rules
// folder is a private one in a mount namespace of the test's own, with a stand-in udevadm.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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

TEST(MakeInstall, AUserWithSudoInstallsThroughSudoAsMakeDepsDoes) {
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
  // `cmake --install` writes its list of installed files into the build folder, which belongs
  // to the user who builds; the root-owned build of CI hands it to the user first.
  const fs::path manifest = fs::path(PELLIX_BUILD_DIR) / "install_manifest.txt";
  std::ofstream(manifest, std::ios::trunc).close();
  ASSERT_EQ(::chown(manifest.c_str(), PellixTesting::installingUser(), static_cast<gid_t>(-1)), 0);

  // The build itself is up to date (-o build); a user who is not root runs the rest.
  std::string command = std::string("PATH='") + bin.string() + "':\"$PATH\" make -C '" + PELLIX_SOURCE_DIR +
                        "' -o build install DESTDIR='" + stage.string() + "'";
  const auto asUser = PellixTesting::asInstallingUser("/bin/sh", {"-c", command});
  const ToolResult installed = PellixTesting::runTool(asUser.program, asUser.args, {}, 300s);
  ASSERT_EQ(installed.status, 0) << installed;

  const std::string calls = readFile(log);
  EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " cmake --install build\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("sudo env DESTDIR=" + stage.string() + " scripts/install-udev-rules\n"), std::string::npos)
      << calls;
  EXPECT_TRUE(fs::is_regular_file(stage / "usr/local/bin/pellixctl"));
  EXPECT_EQ(readFile(stage / "etc/udev/rules.d/70-pellix-adapters.rules"),
            readFile(fs::path(PELLIX_SOURCE_DIR) / "Rundle/udev/70-pellix-adapters.rules"));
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
                            rules + " && " + script + " && cat " + rules;
  std::vector<std::string> args{"--mount", "--map-root-user", "/bin/sh", "-c", steps};
  const ToolResult ran = PellixTesting::runTool(UNSHARE_PATH, args, {}, 60s);
  ASSERT_EQ(ran.status, 0) << ran;

  const std::string told = "udevadm control --reload-rules\nudevadm trigger --subsystem-match=usb --subsystem-match=tty\n";
  EXPECT_EQ(readFile(log), told + told);  // the first install and the change, not the second run
  EXPECT_NE(ran.out.find("== again\n-- Up-to-date: " + rules + "\n== changed\n-- Installing: " + rules),
            std::string::npos)
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with(readFile(fs::path(PELLIX_SOURCE_DIR) / "Rundle/udev/70-pellix-adapters.rules")));
}

}  // namespace
