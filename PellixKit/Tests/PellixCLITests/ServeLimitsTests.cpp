// `pellixctl serve` under the process limits a user may meet: a soft limit on open files below
// the hard one, and an address space too small to start the broker in. The limits are set by a
// shell in the child that then becomes the broker, so that they never touch this process.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "CLITestSupport.h"
#include "TestSupport/AddressSpace.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::Environment;
using PellixTesting::TempDir;
using PellixTesting::ToolProcess;

namespace {

using CLITesting::tool;

// A private socket and runtime folder for one broker.
class ServeWorld {
 public:
  ServeWorld() {
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
  }
  Environment env() const {
    return {{"PELLIX_SOCKET", socket()}, {"XDG_RUNTIME_DIR", dir_ / "runtime"}, {"HOME", dir_ / "home"}};
  }
  std::string socket() const { return dir_ / "pellix.sock"; }

  /// `pellixctl serve` started by a shell that first runs `limits` (ulimit commands).
  std::unique_ptr<ToolProcess> serveUnder(const std::string& limits) const {
    return std::make_unique<ToolProcess>("/bin/sh", std::vector<std::string>{"-c", limits + " && exec \"$0\" serve", tool},
                                         env(), "sh");
  }

 private:
  TempDir dir_;
};

// The soft and hard "Max open files" of a running process, from /proc.
std::optional<std::pair<std::string, std::string>> openFileLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::make_pair(soft, hard);
  }
  return std::nullopt;
}

}  // namespace

TEST(ServeLimits, TheBrokerRaisesItsSoftLimitOnOpenFilesToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) GTEST_SKIP() << "the hard limit on open files leaves nothing to raise";
  ServeWorld world;
  auto serve = world.serveUnder("ulimit -Sn 64");
  ASSERT_TRUE(serve->waitForErr("\n")) << serve->err();
  ASSERT_EQ(serve->err(), "pellix broker listening at " + world.socket() + "\n");

  const auto limits = openFileLimits(serve->pid());
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ(limits->first, limits->second);
  EXPECT_EQ(limits->second, std::to_string(own.rlim_max));
  // And it serves.
  const auto listed = PellixTesting::runTool(tool, {"list"}, world.env());
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_NE(listed.out.find("vcan0"), std::string::npos) << listed;

  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(30s), 0) << serve->err();
}

TEST(ServeLimits, AnAddressSpaceTooSmallToStartInIsReportedWithStatusOne) {
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  // From a limit at which the program is barely loaded to one at which the broker's threads can
  // no longer all be had (each reserves a stack and, with the malloc arenas, more).
  for (const int kibibytes : {24 * 1024, 64 * 1024, 128 * 1024, 200 * 1024}) {
    SCOPED_TRACE(kibibytes);
    ServeWorld world;
    auto serve = world.serveUnder("ulimit -Sv " + std::to_string(kibibytes));
    const auto status = serve->wait(60s);
    if (!status) serve->kill(SIGKILL);
    ASSERT_TRUE(status.has_value()) << "still running: " << serve->err();
    EXPECT_EQ(*status, 1) << serve->err();
    EXPECT_EQ(serve->out(), "");
    const std::string err = serve->err();
    EXPECT_EQ(err.rfind("pellixctl: could not start the broker: ", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line, and nothing else
    EXPECT_FALSE(std::filesystem::exists(world.socket()));
  }
}
