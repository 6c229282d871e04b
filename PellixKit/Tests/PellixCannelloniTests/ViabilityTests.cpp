#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "CannelloniPeer.h"
#include "Netns.h"
#include "PellixCannelloni/CannelloniChannel.h"
#include "TestSupport.h"

namespace {

using namespace CannelloniTests;
using PellixCannelloni::CannelloniChannel;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniLinkLoss;
using PellixCannelloni::CannelloniTransport;

/// The whole scenario runs in a child process whose every thread (the runtime's included) lives
/// in a namespace of its own; it reports by its exit code.
int pathLossScenario() {
  Netns ns;
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    ns.remove();
    return 1;
  };
  if (!ns.ok() || !ns.enter()) return fail("no namespace");
  if (!ns.ip("link set lo up") || !ns.ip("link add pxa type veth peer name pxb") ||
      !ns.ip("addr add 10.213.0.1/24 dev pxa") || !ns.ip("addr add 10.213.0.2/24 dev pxb") ||
      !ns.ip("link set pxa up") || !ns.ip("link set pxb up")) {
    return fail("no links");
  }
  int result = 0;
  {
    CannelloniTestPeer::TcpPeer peer(CannelloniTestPeer::TcpPeer::Behaviour::handshake, "10.213.0.2");
    CannelloniChannel channel(CannelloniConfig("10.213.0.2", peer.port(), CannelloniTransport::tcp, 0), 5.0);
    try {
      channel.start(CANCore::CANBitrate(500000), CANCore::CANMode::normal);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "start: %s\n", error.what());
      return fail("start failed");
    }
    // Nothing changes the way to the peer: the link stays.
    ns.ip("addr add 10.213.0.9/24 dev pxa");
    if (nextWithin(*channel.events(), 600ms).has_value() || channel.linkLoss()) result = 2;
    // The peer's address goes and no route leads there any more.
    ns.ip("addr del 10.213.0.2/24 dev pxb");
    ns.ip("link set pxa down");
    while (nextWithin(*channel.events(), 10s)) {
    }
    if (!channel.events()->isFinished()) result = 3;
    if (channel.linkLoss() != CannelloniLinkLoss::pathLost()) result = 4;
    channel.close();
    if (channel.linkLoss() != CannelloniLinkLoss::pathLost()) result = 5;
  }
  ns.remove();
  return result;
}

TEST(CannelloniChannelViability, LosingThePathEndsTheStreamWithPathLost) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(pathLossScenario()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
