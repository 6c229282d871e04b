// Remote buses end to end: the real pellixctl against a real `pellixctl serve`, whose remote
// buses use the real cannelloni channel, talking to a cannelloni test peer over loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "CannelloniPeer.h"
#include "CLITestSupport.h"
#include "FakeBroker.h"
#include "TestSupport/Polling.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using PellixTesting::Environment;
using PellixTesting::TempDir;
using PellixTesting::ToolProcess;
using PellixTesting::ToolResult;

namespace {

using CLITesting::tool;

// A broker served by `pellixctl serve` in a private temporary world, for one test.
class RemoteBusEndToEnd : public ::testing::Test {
 protected:
  RemoteBusEndToEnd() {
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "home");
  }
  void SetUp() override {
    serve_ = std::make_unique<ToolProcess>(tool, std::vector<std::string>{"serve"}, env());
    ASSERT_TRUE(serve_->waitForErr("\n")) << serve_->err();
  }
  void TearDown() override {
    serve_->kill(SIGTERM);
    EXPECT_EQ(serve_->wait(30s), 0) << "serve did not end cleanly on SIGTERM";
  }
  Environment env() const {
    return {{"PELLIX_SOCKET", dir_ / "pellix.sock"},
            {"XDG_RUNTIME_DIR", dir_ / "runtime"},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_DATA_DIRS", dir_ / "data"},
            {"HOME", dir_ / "home"}};
  }
  ToolResult run(const std::vector<std::string>& args) const { return PellixTesting::runTool(tool, args, env()); }

  /// Injects until the dump shows the frame (the peer may still be serving a reachability
  /// trial when the dump's own connection is queued behind it).
  static bool injectUntilDumped(CannelloniTestPeer::TcpPeer& peer, ToolProcess& dump, const std::string& line) {
    const CannelloniTestPeer::Frame frame{0x321, false, false, false, false, false, {0xAB, 0xCD}};
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      peer.injectFrames({frame});
      if (dump.waitForOut(line, 300ms)) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<ToolProcess> serve_;
};

TEST_F(RemoteBusEndToEnd, OverTcp) {
  CannelloniTestPeer::TcpPeer peer;
  const std::string port = std::to_string(peer.port());
  ASSERT_EQ(run({"rbus", "add", "r1", "127.0.0.1:" + port}).status, 0);
  const auto listed = run({"rbus", "ls"});
  EXPECT_EQ(listed.out.rfind("r1\t127.0.0.1:" + port + "\ttcp", 0), 0u) << listed.out;

  ToolProcess dump(tool, {"dump", "r1"}, env());
  ASSERT_TRUE(dump.waitForErr("dumping r1")) << dump.err();
  ASSERT_TRUE(injectUntilDumped(peer, dump, "[r1] 321s [2] AB CD\n")) << dump.out();

  const auto before = peer.received().size();
  EXPECT_EQ(run({"send", "r1", "123#11"}), (ToolResult{"sent 123s [1] 11 on r1\n", "", 0}));
  ASSERT_TRUE(peer.waitForFrames(1));
  const auto received = peer.received();
  const CannelloniTestPeer::Bytes expected{0x00, 0x00, 0x01, 0x23, 0x01, 0x11};
  ASSERT_GE(received.size(), before + expected.size());
  EXPECT_EQ(CannelloniTestPeer::Bytes(received.end() - static_cast<std::ptrdiff_t>(expected.size()), received.end()), expected);

  // The peer ends the link: the dump shows the bus-off notice; the peer still listens, so the
  // broker connects again on its own (the delays between attempts are the broker tests' business;
  // the deadline here only turns a hang into a failure).
  const int clientsBefore = peer.clients();
  peer.closeClient();
  ASSERT_TRUE(dump.waitForOut("Lost the connection to 127.0.0.1:" + port, 30s)) << dump.out();
  EXPECT_TRUE(PellixTesting::eventually([&] { return peer.clients() > clientsBefore; }, 60s))
      << "the broker did not connect again";
  ASSERT_TRUE(injectUntilDumped(peer, dump, "[r1] 321s [2] AB CD\n[r1]")) << dump.out();

  EXPECT_EQ(run({"rbus", "rm", "r1"}), (ToolResult{"removed r1\n", "", 0}));
  EXPECT_EQ(dump.wait(30s), 0);
  EXPECT_EQ(run({"rbus", "ls"}), (ToolResult{"(no remote buses)\n", "", 0}));
}

TEST_F(RemoteBusEndToEnd, OverUdpWithALocalPort) {
  CannelloniTestPeer::UdpPeer peer;
  const std::string port = std::to_string(peer.port());
  // A free local port: bind one, note it, let it go.
  std::uint16_t localPort = 0;
  {
    CannelloniTestPeer::UdpPeer spare;
    localPort = spare.port();
  }
  ASSERT_EQ(run({"rbus", "add", "r1", "127.0.0.1:" + port, "--udp", "--local-port", std::to_string(localPort)}).status, 0);
  const auto listed = run({"rbus", "ls"});
  EXPECT_EQ(listed.out.rfind("r1\t127.0.0.1:" + port + "\tudp", 0), 0u) << listed.out;

  ToolProcess dump(tool, {"dump", "r1"}, env());
  ASSERT_TRUE(dump.waitForErr("dumping r1")) << dump.err();
  const auto datagram =
      CannelloniTestPeer::encodeDatagram({CannelloniTestPeer::Frame{0x321, false, false, false, false, false, {0xAB}}}, 1);
  // Sent again until one arrives: the channel's socket may not be bound yet.
  ASSERT_TRUE(PellixTesting::eventually(
      [&] {
        peer.sendTo(localPort, datagram);
        return dump.waitForOut("[r1] 321s [1] AB\n", 300ms);
      },
      60s))
      << dump.out();

  EXPECT_EQ(run({"send", "r1", "123#11"}), (ToolResult{"sent 123s [1] 11 on r1\n", "", 0}));
  ASSERT_TRUE(peer.waitForDatagrams(1));
  bool found = false;
  for (const auto& d : peer.received())
    for (const auto& f : d.frames)
      if (f.id == 0x123 && f.data == CannelloniTestPeer::Bytes{0x11}) found = true;
  EXPECT_TRUE(found);

  EXPECT_EQ(run({"rbus", "rm", "r1"}), (ToolResult{"removed r1\n", "", 0}));
  EXPECT_EQ(dump.wait(30s), 0);
}

}  // namespace
