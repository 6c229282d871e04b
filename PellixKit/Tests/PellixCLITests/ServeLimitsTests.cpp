// `pellixctl serve` under the process limits a user may meet: an address space too small to
// start the broker in. The limits are set by a shell in the child that then becomes the broker,
// so that they never touch this process.

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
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

}  // namespace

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
