#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "CannelloniPeer.h"
#include "Concurrency/AsyncStream.h"
#include "Netns.h"
#include "PellixCannelloni/IdlePeerListener.h"
#include "PellixCannelloni/NetworkPath.h"
#include "TestSupport.h"

namespace {

using namespace CannelloniTests;
using CannelloniTestPeer::Frame;
using CannelloniTestPeer::UdpPeer;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;
using PellixCannelloni::IdlePeerListener;
using PellixCannelloni::NetworkPath;

/// True while a UDP socket on this machine is bound to `localPort` and connected to 127.0.0.1 at
/// `peerPort`: the listener's own socket. Read from /proc/net/udp, so that another test process
/// that happens to bind the same port number meanwhile does not count.
/// The bytes waiting in the receive queue of that socket, or absent when there is no such socket.
std::optional<unsigned long> receiveQueue(std::uint16_t localPort, std::uint16_t peerPort) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[16];
  char remote[16];
  std::snprintf(local, sizeof local, ":%04X", static_cast<unsigned>(localPort));
  std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(peerPort));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    fields >> slot >> localAddress >> remoteAddress >> state >> queues;
    if (!localAddress.ends_with(local) || remoteAddress != remote) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) return 0;
    return std::stoul(queues.substr(colon + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool listening(std::uint16_t localPort, std::uint16_t peerPort) { return receiveQueue(localPort, peerPort).has_value(); }

/// Waits until the listener has judged every datagram that reached its socket. The listener
/// reads one datagram at a time and asks for the next only once it has judged the last, so a
/// marker datagram sent after the others is read only after they were judged: once the socket's
/// queue is empty behind the marker, they all were. (The marker itself is no cannelloni.)
bool everythingJudged(UdpPeer& peer, std::uint16_t localPort) {
  const auto drained = [&] { return receiveQueue(localPort, peer.port()) == std::optional<unsigned long>(0); };
  if (!eventually(drained)) return false;
  const char marker[] = "mark";
  if (!peer.sendTo(localPort, CannelloniTestPeer::Bytes(marker, marker + 4))) return false;
  return eventually(drained);
}

CannelloniTestPeer::Bytes goodDatagram() {
  Frame frame;
  frame.id = 0x10;
  frame.data = {1};
  return CannelloniTestPeer::encodeDatagram({frame}, 0);
}

TEST(IdlePeerListener, UnusableConfigurationsEndHeardAtOnce) {
  struct Case {
    const char* name;
    CannelloniConfig config;
  };
  std::vector<Case> cases = {
      {"tcp", CannelloniConfig("127.0.0.1", 20000, CannelloniTransport::tcp, 20000)},
      {"local port 0", CannelloniConfig("127.0.0.1", 20000, CannelloniTransport::udp, 0)},
      {"local port -5", CannelloniConfig("127.0.0.1", 20000, CannelloniTransport::udp, -5)},
      {"local port above 16 bits", CannelloniConfig("127.0.0.1", 20000, CannelloniTransport::udp, 65536)},
      {"peer port 0", CannelloniConfig("127.0.0.1", 0, CannelloniTransport::udp, 20000)},
  };
  for (const auto& c : cases) {
    IdlePeerListener listener(c.config);
    listener.start();
    EXPECT_FALSE(nextWithin(*listener.heard()).has_value()) << c.name;
    EXPECT_TRUE(listener.heard()->isFinished()) << c.name;
  }
}

TEST(IdlePeerListener, HearsOnlyItsPeerAndFreesThePortOnStop) {
  UdpPeer peer;
  auto localPort = freeUdpPort();
  IdlePeerListener listener(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::udp, localPort));
  listener.start();
  ASSERT_TRUE(eventually([&] { return listening(localPort, peer.port()); }));
  auto heard = listener.heard();

  ASSERT_TRUE(peer.sendFromOtherPort(localPort, goodDatagram()));
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::Bytes{1, 0, 0, 0, 0}));
  const char text[] = "hello";
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::Bytes(text, text + 5)));
  ASSERT_TRUE(everythingJudged(peer, localPort));
  EXPECT_EQ(heard->bufferedCount(), 0u);

  // Several datagrams while nobody reads leave exactly one element; a count of 0 counts.
  ASSERT_TRUE(peer.sendTo(localPort, goodDatagram()));
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::Bytes{2, 0, 0, 0, 0}));
  ASSERT_TRUE(peer.sendTo(localPort, goodDatagram()));
  ASSERT_TRUE(everythingJudged(peer, localPort));
  EXPECT_EQ(heard->bufferedCount(), 1u);
  EXPECT_TRUE(nextWithin(*heard).has_value());

  listener.stopBlocking();
  EXPECT_FALSE(listening(localPort, peer.port()));
  EXPECT_FALSE(nextWithin(*heard).has_value());
  EXPECT_TRUE(heard->isFinished());
}

TEST(IdlePeerListener, AwaitableStopAndStopBeforeStart) {
  UdpPeer peer;
  auto localPort = freeUdpPort();
  IdlePeerListener never(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::udp, localPort));
  asio::io_context context;
  auto first = asio::co_spawn(context, never.stop(), asio::use_future);
  context.run();
  first.get();
  EXPECT_TRUE(never.heard()->isFinished());
  never.start();  // no restart after stop: start decides that before it returns
  EXPECT_FALSE(listening(localPort, peer.port()));
  EXPECT_TRUE(never.heard()->isFinished());

  IdlePeerListener listener(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::udp, localPort));
  listener.start();
  ASSERT_TRUE(eventually([&] { return listening(localPort, peer.port()); }));
  context.restart();
  auto second = asio::co_spawn(context, listener.stop(), asio::use_future);
  context.run();
  second.get();
  EXPECT_FALSE(listening(localPort, peer.port()));
}

TEST(IdlePeerListener, StopRightAfterStartLeavesNothingBound) {
  UdpPeer peer;
  auto localPort = freeUdpPort();
  {
    IdlePeerListener listener(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::udp, localPort));
    listener.start();
    listener.stopBlocking();
    EXPECT_TRUE(listener.heard()->isFinished());
  }
  // A set-up that was under way when the stop came closes what it made.
  EXPECT_TRUE(eventually([&] { return !listening(localPort, peer.port()); }));
}

TEST(NetworkPath, FirstValueComesAtOnce) {
  auto changes = NetworkPath::changes();
  EXPECT_TRUE(nextWithin(*changes, 5s).has_value());
  changes->cancel();
}

TEST(NetworkPath, FollowsLinksInANamespace) {
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.whyNot();
  std::shared_ptr<Concurrency::AsyncStream<bool>> changes;
  ns.inside([&] { changes = NetworkPath::changes(); });
  EXPECT_EQ(nextWithin(*changes), std::optional<bool>(false));  // only lo, and it is down

  ASSERT_TRUE(ns.ip("link add pxa type veth peer name pxb"));
  ASSERT_TRUE(ns.ip("addr add 10.213.0.1/24 dev pxa"));
  ASSERT_TRUE(ns.ip("link set pxb up"));
  ASSERT_TRUE(ns.ip("link set pxa up"));
  EXPECT_EQ(nextWithin(*changes), std::optional<bool>(true));

  ASSERT_TRUE(ns.ip("link set pxa down"));
  EXPECT_EQ(nextWithin(*changes), std::optional<bool>(false));
  changes->cancel();
}

}  // namespace
