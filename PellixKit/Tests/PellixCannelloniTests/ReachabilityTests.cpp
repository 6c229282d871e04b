/*
 * Checks how a host is judged reachable: by a TCP probe, by the routes that lead to it, and by
 * whether a route still works from a given source address. Loopback cases need no set-up, while
 * those about links and gateways build veth pairs in a network namespace and skip when none can be
 * made. There, ip commands change the links between questions, so each expectation rests on the
 * state left by the commands before it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <thread>

#include "CannelloniPeer.h"
#include "Netns.h"
#include "PellixCannelloni/HostProbe.h"
#include "Concurrency/OneShot.h"
#include "PellixCannelloni/Network/Netlink.h"
#include "PellixCannelloni/RouteDiagnosis.h"
#include "TestSupport.h"

namespace PellixCannelloni {
// These overloads sit in the namespace of the types they print because GoogleTest finds them by
// argument-dependent lookup; elsewhere a failed comparison would not use them.
inline void PrintTo(const HostProbe::Result& r, std::ostream* os) {
  *os << "Result(" << static_cast<int>(r.kind) << ", " << r.reason << ")";
}
inline void PrintTo(const RouteDiagnosis::Finding& f, std::ostream* os) {
  *os << "Finding(" << static_cast<int>(f.kind) << ", " << f.interface << ", " << f.reason << ")";
}
}  // namespace PellixCannelloni

namespace {

using namespace CannelloniTests;
using PellixCannelloni::HostProbe;
using PellixCannelloni::RouteDiagnosis;
using Result = HostProbe::Result;
using Finding = RouteDiagnosis::Finding;

/// A listener whose accept queue is full: further connection attempts get no answer at all.
class UnansweringPort {
 public:
  // Binding to port 0 lets the kernel choose, and getsockname writes the chosen port back into the
  // address that connect then uses, so this order matters. On Linux a backlog of 0 still holds one
  // finished connection. The filler takes that place and nobody accepts it, so later attempts are
  // dropped without a refusal.
  UnansweringPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~UnansweringPort() {
    ::close(filler_);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

TEST(HostProbe, Verdicts) {
  CannelloniTestPeer::TcpPeer listening;
  ClosedTcpPort refusing;
  EXPECT_EQ(HostProbe::probeBlocking("127.0.0.1", listening.port()), Result::up());
  // A refused connection counts as up, because the refusal is itself an answer from the host.
  EXPECT_EQ(HostProbe::probeBlocking("127.0.0.1", refusing.port()), Result::up());
  CannelloniTestPeer::TcpPeer listeningOnIpv6(CannelloniTestPeer::TcpPeer::Behaviour::handshake, "::1");
  EXPECT_EQ(HostProbe::probeBlocking("[::1]", listeningOnIpv6.port()), Result::up());
  // These lie just outside 1 to 65535. Cut to 16 bits, 65536 would become 0 and -1 would become
  // 65535, so the check has to come before any narrowing. The verdict is inconclusive because a
  // bad port says nothing about the host.
  for (std::int64_t port : {0LL, -1LL, 65536LL}) {
    EXPECT_EQ(HostProbe::probeBlocking("127.0.0.1", port), Result::inconclusive("Bad port " + std::to_string(port)));
  }
  // The top-level name "invalid" is reserved and never resolves. Only the start of the reason is
  // compared, since the error number depends on the resolver.
  auto dns = HostProbe::probeBlocking("host.invalid", 20000);
  EXPECT_EQ(dns.kind, Result::Kind::down);
  EXPECT_EQ(dns.reason.rfind("DNS lookup failed (error ", 0), 0u) << dns.reason;
}

TEST(HostProbe, NoAnswerWithinTheTimeOutIsDown) {
  UnansweringPort port;
  EXPECT_EQ(HostProbe::probeBlocking("127.0.0.1", port.port()), Result::down("No response from 127.0.0.1"));
}

TEST(HostProbe, RunsOnTheAwaitingExecutor) {
  asio::io_context context;
  CannelloniTestPeer::TcpPeer listening;
  auto future = asio::co_spawn(context, HostProbe::probe("127.0.0.1", listening.port()), asio::use_future);
  // Runs the coroutine on this thread and returns when no work is left. Waiting on the future
  // before this call would block forever, as nothing else drives the context.
  context.run();
  EXPECT_EQ(future.get(), Result::up());
}

TEST(FirstAnswer, TheFirstOfferStands) {
  Concurrency::OneShot<Result> answer;
  // An early "no response" is final: an answer that comes in later is turned away, and the offer's
  // result tells its sender so.
  EXPECT_TRUE(answer.offer(Result::down("No response from h")));
  EXPECT_FALSE(answer.offer(Result::up()));
  EXPECT_EQ(answer.value(), Result::down("No response from h"));
}

TEST(RouteDiagnosis, LoopbackAndUnresolvable) {
  // This finding covers more than a real gateway: loopback, the machine's own addresses and hosts
  // on the default route's interface get it too.
  EXPECT_EQ(RouteDiagnosis::diagnoseSync("127.0.0.1"), Finding::routedViaGateway());
  EXPECT_EQ(RouteDiagnosis::diagnoseSync("::1"), Finding::routedViaGateway());
  EXPECT_EQ(RouteDiagnosis::diagnoseSync("host.invalid"), Finding::inconclusive("Couldn\u2019t resolve host.invalid"));
  asio::io_context context;
  auto future = asio::co_spawn(context, RouteDiagnosis::diagnose("127.0.0.1"), asio::use_future);
  context.run();
  EXPECT_EQ(future.get(), Finding::routedViaGateway());
}

TEST(RouteDiagnosis, RoutesInANamespace) {
  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.whyNot();
  ASSERT_TRUE(ns.ip("link set lo up"));
  ASSERT_TRUE(ns.ip("link add pxa type veth peer name pxb"));
  ASSERT_TRUE(ns.ip("link add pxc type veth peer name pxd"));
  ASSERT_TRUE(ns.ip("addr add 10.213.0.1/24 dev pxa"));
  ASSERT_TRUE(ns.ip("addr add 10.214.0.1/24 dev pxc"));
  // Both ends of each pair must be up, because a veth end has a carrier only while its peer is up.
  for (const char* link : {"pxa", "pxb", "pxc", "pxd"}) ASSERT_TRUE(ns.ip(std::string("link set ") + link + " up"));

  ns.inside([] {
    // No default route: a host on a link is a direct link; an unknown network has no route.
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.213.0.2"), Finding::directLinkNoGateway("pxa"));
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.216.0.1"), Finding::noRoute());
    // This machine's own address is never a direct link.
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.213.0.1"), Finding::routedViaGateway());
  });
  // The kernel accepts a gateway only if it can already reach it, so the addresses and links must
  // come first. Nothing has to answer at the .254 addresses, as only the routing tables are
  // consulted.
  ASSERT_TRUE(ns.ip("route add default via 10.213.0.254 dev pxa"));
  ASSERT_TRUE(ns.ip("route add 10.215.0.0/24 via 10.214.0.254 dev pxc"));
  ns.inside([] {
    // The same host was a direct link before the default route was added to pxa. A host on pxc
    // still is one, since that interface does not carry the default route.
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.213.0.2"), Finding::routedViaGateway());  // the default's interface
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.214.0.2"), Finding::directLinkNoGateway("pxc"));
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.215.0.9"), Finding::routedViaGateway());  // through a gateway
    EXPECT_EQ(RouteDiagnosis::diagnoseSync("10.216.0.1"), Finding::routedViaGateway());  // default route

    PellixCannelloni::Network::RouteQuery query;
    auto defaultRoute = query.defaultRoute(AF_INET);
    // Returns from this lambda alone when it fails, which keeps the dereferences below from
    // touching an empty optional.
    ASSERT_TRUE(defaultRoute.has_value());
    EXPECT_TRUE(defaultRoute->hasGateway);
    EXPECT_EQ(PellixCannelloni::Network::interfaceName(defaultRoute->interfaceIndex), "pxa");
  });
}

}  // namespace

namespace {

using PellixCannelloni::Network::RouteQuery;
using PellixCannelloni::Network::SocketAddress;

// Takes dotted IPv4 literals only; the wildcard address supplies the family and inet_pton fills in
// the address bytes.
SocketAddress ipv4(const char* text) {
  SocketAddress address = SocketAddress::any(AF_INET);
  inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&address.storage)->sin_addr);
  return address;
}

// What the remote channel's viability watch decides from.
TEST(RouteQuery, ReachabilityFollowsLinksAndAddresses) {
  // Stands before the namespace check so that this part also runs without root.
  RouteQuery here;
  EXPECT_EQ(here.reaches(ipv4("127.0.0.1"), ipv4("127.0.0.1")), std::optional<bool>(true));

  Netns ns;
  if (!ns.ok()) GTEST_SKIP() << ns.whyNot();
  ASSERT_TRUE(ns.ip("link add pxa type veth peer name pxb"));
  ASSERT_TRUE(ns.ip("addr add 10.213.0.1/24 dev pxa"));
  ASSERT_TRUE(ns.ip("link set pxb up"));
  ASSERT_TRUE(ns.ip("link set pxa up"));
  std::unique_ptr<RouteQuery> query;
  // A socket stays in the namespace where it was opened, so the query is made inside and then used
  // from the test's own thread. The pointer lets it outlive the thread that made it.
  ns.inside([&] { query = std::make_unique<RouteQuery>(); });  // asks the namespace from any thread
  EXPECT_EQ(query->reaches(ipv4("10.213.0.2"), ipv4("10.213.0.1")), std::optional<bool>(true));
  // No route covers 10.99.0.2. The expected value is a definite false; an absent answer would fail
  // the comparison.
  EXPECT_EQ(query->reaches(ipv4("10.99.0.2"), ipv4("10.213.0.1")), std::optional<bool>(false));
  ASSERT_TRUE(ns.ip("link set pxa down"));
  EXPECT_EQ(query->reaches(ipv4("10.213.0.2"), ipv4("10.213.0.1")), std::optional<bool>(false));
  ASSERT_TRUE(ns.ip("link set pxa up"));
  // The link is up again and the subnet is still routed, but the source address moves from .1 to
  // .7. The old source must now fail although the destination has a route, so the verdict depends
  // on both addresses.
  ASSERT_TRUE(ns.ip("addr del 10.213.0.1/24 dev pxa"));
  ASSERT_TRUE(ns.ip("addr add 10.213.0.7/24 dev pxa"));
  EXPECT_EQ(query->reaches(ipv4("10.213.0.2"), ipv4("10.213.0.1")), std::optional<bool>(false));
  EXPECT_EQ(query->reaches(ipv4("10.213.0.2"), ipv4("10.213.0.7")), std::optional<bool>(true));
}

}  // namespace
