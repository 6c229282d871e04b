/*
 * Drives a CannelloniChannel over real loopback sockets against TCP and UDP test peers, and checks
 * what each side sees: frames, errors, statistics and the recorded reason for a lost link. Most
 * tests build a peer, point a channel at its port, start the channel, and then act from one end
 * and watch the other. Sending and receiving go on in the background, so results are awaited with
 * a deadline, and the absence of an event is shown by a short wait that stays empty. Tests of
 * batching and of a full queue use hooks that hold the sender back until released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/error.hpp>

#include "CannelloniPeer.h"
#include <netdb.h>

#include "PellixCannelloni/CannelloniChannel.h"
#include "PellixCannelloni/Network/SocketErrors.h"
#include "TestSupport.h"
#include "TestSupport/ExitWhileInUse.h"

namespace {

using namespace CannelloniTests;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANFrame;
using CANCore::CANMode;
using CannelloniTestPeer::Frame;
using CannelloniTestPeer::TcpPeer;
using CannelloniTestPeer::UdpPeer;
using PellixCannelloni::CannelloniChannel;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniLinkLoss;
using PellixCannelloni::CannelloniTransport;

const CANBitrate rate = CANBitrate(500000);

// The port is a 64-bit signed number so that negative and oversized values reach the channel's own
// check unchanged. The local port is 0, which TCP ignores and UDP refuses.
CannelloniConfig tcpConfig(std::int64_t port, std::string host = "127.0.0.1") {
  return CannelloniConfig(std::move(host), port, CannelloniTransport::tcp, 0);
}

CannelloniConfig udpConfig(std::int64_t port, std::int64_t localPort) {
  return CannelloniConfig("127.0.0.1", port, CannelloniTransport::udp, localPort);
}

// Builds a frame as the channel's users see it; peerFrame below builds the same frame as the test
// peer sees it. Tests compare the two sides through this pair.
CANFrame frameOf(std::uint32_t id, std::vector<std::uint8_t> data, bool extended = false) {
  CANFrame frame;
  frame.id = id;
  frame.isExtended = extended;
  frame.data.assign(data.begin(), data.end());
  return frame;
}

Frame peerFrame(std::uint32_t id, std::vector<std::uint8_t> data, bool extended = false) {
  Frame frame;
  frame.id = id;
  frame.extended = extended;
  frame.data = std::move(data);
  return frame;
}

/// Drains the stream and checks that it has ended.
bool streamEnded(Concurrency::AsyncStream<CANEvent>& stream) {
  // An empty result means either that the stream ended or that 10 s passed without an event, so
  // the loop's end alone proves nothing and isFinished decides.
  while (nextWithin(stream, 10s)) {
  }
  return stream.isFinished();
}

/// An error category of another library: made on first use, as Asio's are, and so taken apart
/// by the exit handlers. Its text is kept on the heap, where reading it once it is gone shows.
class ForeignErrorCategory final : public std::error_category {
 public:
  // Reads the member string rather than a literal, so that asking a destroyed category for its
  // name touches freed memory just as asking for its message does.
  const char* name() const noexcept override { return name_.c_str(); }
  std::string message(int) const override { return name_; }

 private:
  // Forty characters are more than the usual standard libraries keep inside the string object,
  // which forces the text onto the heap.
  std::string name_ = std::string(40, 'f');
};

// The static is built on the first call and destroyed by the exit handlers. The returned code
// holds just a pointer to it, so it must not be asked for its text after that.
std::error_code foreignError(int value) {
  static const ForeignErrorCategory category;
  return {value, category};
}

// ---- start ----

// A remote bus's channel describes its failures on the runtime's threads, which may still be at
// work while a program exits: Asio's own errors (a refused connection, an end of file) too, and
// any other.
TEST(CannelloniChannelAtExit, ItsErrorsStayUsableWhileTheProcessExits) {
  // Covers three sources of error text in turn: the channel's own constant error, the resolver's
  // error category, and `describe` for Asio's errors and for a category it does not know.
  PellixTesting::expectUsableWhileExiting(
      [] { (void)PellixCannelloni::CannelloniChannel::localNetworkDenied().description(); });
  PellixTesting::expectUsableWhileExiting(
      [] { (void)PellixCannelloni::Network::makeAddrinfoError(EAI_NONAME).message(); });
  PellixTesting::expectUsableWhileExiting([] {
    (void)CannelloniChannel::describe(asio::error::connection_refused);
    (void)CannelloniChannel::describe(asio::error::eof);
    (void)CannelloniChannel::describe(foreignError(7));
  });
}

// Pins the exact text for each kind of error. Asio's operation_aborted and the standard
// operation_canceled may share a number, but they belong to different categories and must keep
// their different words.
TEST(CannelloniChannelErrors, AreDescribedInTheSameWordsAsAsiosAndTheSystemsOwn) {
  // Whose words an error is described in: Asio's and the system's are asked of their category
  // too (it lives here), since the channel keeps copies of Asio's that nothing else would check.
  enum class Words { theirs, ours };
  // The last three rows are worded by the channel itself: a resolver error, a number Asio's misc
  // category has no name for, and a foreign category. There the number is put into the text, as in
  // "Network error 7".
  const struct {
    std::error_code error;
    std::string text;
    Words words;
  } cases[] = {
      {asio::error::already_open, "Already open", Words::theirs},
      {asio::error::eof, "End of file", Words::theirs},
      {asio::error::not_found, "Element not found", Words::theirs},
      {asio::error::fd_set_failure, "The descriptor does not fit into the select call's fd_set", Words::theirs},
      {asio::error::connection_refused, "Connection refused", Words::theirs},
      {asio::error::operation_aborted, "Operation aborted.", Words::theirs},
      {std::make_error_code(std::errc::operation_canceled), "Operation canceled", Words::theirs},
      {asio::error::host_not_found, "DNS lookup failed (error 1)", Words::ours},
      {{99, asio::error::get_misc_category()}, "Network error 99", Words::ours},
      {foreignError(7), "Network error 7", Words::ours},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string described = CannelloniChannel::describe(c.error);
    EXPECT_EQ(described, c.text);
    // The literal alone would not show that a copied text had drifted from the library's. Where
    // the words are the library's, its own message is compared as well.
    if (c.words == Words::theirs) {
      EXPECT_EQ(described, c.error.message()) << c.error.category().name();
    }
  }
}

TEST(CannelloniChannelStart, TcpHandshakeAndTrafficBothWays) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  // The channel must have sent its 12-byte greeting, which precedes any frame on a TCP link.
  EXPECT_EQ(peer.receivedMagic(), CannelloniTestPeer::Bytes(CannelloniTestPeer::magic, CannelloniTestPeer::magic + 12));

  channel.send(frameOf(0x123, {1, 2, 3}));
  // An extended identifier with no data: it checks that the 29-bit flag and an empty payload
  // survive the encoding.
  channel.send(frameOf(0x1ABCDEF0, {}, true));
  ASSERT_TRUE(peer.waitForFrames(2));
  EXPECT_EQ(peer.receivedFrames(), (std::vector<Frame>{peerFrame(0x123, {1, 2, 3}), peerFrame(0x1ABCDEF0, {}, true)}));

  ASSERT_TRUE(peer.injectFrames({peerFrame(0x7, {9}), peerFrame(0x8, {})}));
  auto events = channel.events();
  auto first = nextWithin(*events);
  auto second = nextWithin(*events);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<CANFrame>(*first), frameOf(0x7, {9}));
  EXPECT_EQ(std::get<CANFrame>(*second), frameOf(0x8, {}));

  // The peer can hold both frames before the channel has counted them, so the counter is awaited
  // rather than read once.
  ASSERT_TRUE(eventually([&] { return channel.statistics()->txFrames == 2; }));
  auto stats = channel.statistics();
  EXPECT_EQ(stats->rxFrames, 2u);
  EXPECT_FALSE(stats->busLoad.has_value());
  EXPECT_FALSE(channel.linkLoss().has_value());
  channel.close();
  EXPECT_TRUE(peer.waitForClientClosed());
  // Closing from our side is not a loss, so no reason appears even after the peer has seen the
  // connection end.
  EXPECT_FALSE(channel.linkLoss().has_value());
}

// UDP has no handshake, so start returns without word from the peer and the first datagram already
// carries frames, with sequence number 0.
TEST(CannelloniChannelStart, UdpTrafficBothWaysAndOnlyFromThePeersPort) {
  UdpPeer peer;
  auto localPort = freeUdpPort();
  CannelloniChannel channel(udpConfig(peer.port(), localPort), 5.0);
  channel.start(rate, CANMode::normal);

  channel.send(frameOf(0x321, {4, 5}));
  ASSERT_TRUE(peer.waitForDatagrams(1));
  auto datagram = peer.received().front();
  EXPECT_EQ(datagram.version, 2);
  EXPECT_EQ(datagram.opCode, 0);
  EXPECT_EQ(datagram.sequence, 0);
  EXPECT_EQ(datagram.frames, std::vector<Frame>{peerFrame(0x321, {4, 5})});

  // A datagram from another port of the same host is not read; one from the peer's port is.
  ASSERT_TRUE(peer.sendFromOtherPort(localPort, CannelloniTestPeer::encodeDatagram({peerFrame(0x666, {6})}, 0)));
  // Five bytes are as long as a datagram's header, but the first one gives version 1 where the
  // channel's own datagrams carry 2.
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::Bytes{1, 0, 0, 0, 0}));  // not cannelloni: dropped
  // The first datagram accepted from the peer has sequence number 3. Its frames are delivered all
  // the same, so a gap in the numbers neither drops data nor ends the link.
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::encodeDatagram({peerFrame(0x55, {5}), peerFrame(0x56, {})}, 3)));
  auto events = channel.events();
  auto first = nextWithin(*events);
  auto second = nextWithin(*events);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(std::get<CANFrame>(*first), frameOf(0x55, {5}));
  EXPECT_EQ(std::get<CANFrame>(*second), frameOf(0x56, {}));
  // The unwanted datagrams were sent before the good one, so their frames would have come first;
  // the quiet 200 ms also rule out a late arrival.
  EXPECT_FALSE(nextWithin(*events, 200ms).has_value());
  EXPECT_FALSE(channel.linkLoss().has_value());
  EXPECT_FALSE(events->isTerminated());
}

// The answer goes to the local port on ::1, so it arrives only if the channel bound an IPv6
// socket. An IPv4 wildcard would let neither direction work.
TEST(CannelloniChannelStart, UdpOverIpv6BindsTheIpv6Wildcard) {
  UdpPeer peer("::1");
  auto localPort = freeUdpPort();
  CannelloniChannel channel(CannelloniConfig("::1", peer.port(), CannelloniTransport::udp, localPort), 5.0);
  channel.start(rate, CANMode::normal);
  channel.send(frameOf(0x42, {4}));
  ASSERT_TRUE(peer.waitForDatagrams(1));
  ASSERT_TRUE(peer.sendTo(localPort, CannelloniTestPeer::encodeDatagram({peerFrame(0x43, {3})}, 0)));
  auto event = nextWithin(*channel.events());
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event), frameOf(0x43, {3}));
}

// Brackets are the way an IPv6 host is written next to a port. They must be taken off before the
// address is used, for TCP and UDP alike.
TEST(CannelloniChannelStart, ABracketedIpv6HostConnectsOverBothTransports) {
  TcpPeer tcpPeer(TcpPeer::Behaviour::handshake, "::1");
  CannelloniChannel tcp(tcpConfig(tcpPeer.port(), "[::1]"), 5.0);
  EXPECT_NO_THROW(tcp.start(rate, CANMode::normal));
  EXPECT_TRUE(tcpPeer.waitForClient());
  tcp.close();

  UdpPeer udpPeer("::1");
  CannelloniChannel udp(CannelloniConfig("[::1]", udpPeer.port(), CannelloniTransport::udp, freeUdpPort()), 5.0);
  ASSERT_NO_THROW(udp.start(rate, CANMode::normal));
  udp.send(frameOf(0x42, {4}));
  EXPECT_TRUE(udpPeer.waitForDatagrams(1));
  udp.close();
}

TEST(CannelloniChannelStart, UdpPortUnreachableIsNoLinkLoss) {
  const std::uint16_t nobody = freeUdpPort();
  const std::uint16_t localPort = freeUdpPort();
  CannelloniChannel channel(udpConfig(nobody, localPort), 5.0);
  channel.start(rate, CANMode::normal);
  // Once the first datagram is out, loopback has already answered it with "port unreachable".
  channel.send(frameOf(1, {}));
  // Waits until the datagram has really been written; a send that has merely been queued would
  // have drawn no refusal yet.
  ASSERT_TRUE(eventually([&] { return channel.statistics()->txFrames >= 1; }));
  for (int i = 0; i < 2; ++i) {
    // A send may report the refusal of an earlier datagram once; the link stays up either way.
    (void)errorIfThrown([&] { channel.send(frameOf(1, {})); });
  }

  // The peer comes up on that port. Its frame is read behind the refusals, so it arrives only if
  // they left the link up.
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A plain socket stands in for the peer because it has to take over exactly the port that was
  // unreachable until now.
  ASSERT_GE(peer, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(nobody);
  // Binding gives the datagram `nobody` as its source port. The channel reads only from its peer's
  // port, so an unbound socket's datagram would be ignored.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The same structure now serves as the destination: loopback, at the channel's local port.
  address.sin_port = htons(localPort);
  const auto datagram = CannelloniTestPeer::encodeDatagram({peerFrame(0x77, {7})}, 0);
  const auto written = ::sendto(peer, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(peer);
  ASSERT_EQ(written, static_cast<ssize_t>(datagram.size()));
  const auto event = nextWithin(*channel.events());
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event), frameOf(0x77, {7}));
  EXPECT_FALSE(channel.events()->isTerminated());
  EXPECT_FALSE(channel.linkLoss().has_value());
}

TEST(CannelloniChannelStart, RefusedConfigurations) {
  struct Case {
    const char* name;
    CannelloniConfig config;
    CANError error;
  };
  // The message carries the number as configured: 65536 + 80 is refused as 65616, where cutting it
  // to 16 bits would have connected to port 80. With both ports bad, the remote one is named.
  std::vector<Case> cases = {
      {"port 0", tcpConfig(0), CANError::interfaceUnavailable("bad port 0")},
      {"port -5", tcpConfig(-5), CANError::interfaceUnavailable("bad port -5")},
      {"port above 16 bits", tcpConfig(65536 + 80), CANError::interfaceUnavailable("bad port 65616")},
      {"udp local port 0", udpConfig(20000, 0), CANError::interfaceUnavailable("bad local port 0")},
      {"udp local port above 16 bits", udpConfig(20000, 70000),
       CANError::interfaceUnavailable("bad local port 70000")},
      {"remote port checked first", udpConfig(0, 0), CANError::interfaceUnavailable("bad port 0")},
  };
  for (const auto& c : cases) {
    CannelloniChannel channel(c.config, 1.0);
    EXPECT_EQ(errorIfThrown([&] { channel.start(rate, CANMode::normal); }), c.error) << c.name;
    // A failed start keeps the channel unconnected.
    EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }), CANError::disconnected()) << c.name;
  }
}

// The same local port of 0 that makes a UDP start fail must not matter for TCP.
TEST(CannelloniChannelStart, TcpIgnoresTheLocalPort) {
  TcpPeer peer;
  auto config = tcpConfig(peer.port());
  config.localPort = 0;
  CannelloniChannel channel(config, 5.0);
  EXPECT_NO_THROW(channel.start(rate, CANMode::normal));
}

TEST(CannelloniChannelStart, TcpPeerFailures) {
  struct Case {
    const char* name;
    TcpPeer::Behaviour behaviour;
    CANError error;
  };
  // A peer that closes early, whether it sent nothing or half the greeting, gives one error;
  // twelve wrong bytes give another; silence runs into the timeout.
  std::vector<Case> cases = {
      {"accepts and closes", TcpPeer::Behaviour::acceptAndClose,
       CANError::protocolError("peer closed during handshake")},
      {"half the magic", TcpPeer::Behaviour::halfMagic, CANError::protocolError("peer closed during handshake")},
      {"wrong magic", TcpPeer::Behaviour::wrongMagic, CANError::protocolError("not a cannelloni peer (bad handshake)")},
      {"silent", TcpPeer::Behaviour::silent, CANError::timedOut()},
  };
  // The timeout is 1 s here because the silent peer uses all of it.
  for (const auto& c : cases) {
    TcpPeer peer(c.behaviour);
    CannelloniChannel channel(tcpConfig(peer.port()), 1.0);
    EXPECT_EQ(errorIfThrown([&] { channel.start(rate, CANMode::normal); }), c.error) << c.name;
    // The failed start left no connection open.
    if (c.behaviour != TcpPeer::Behaviour::acceptAndClose && c.behaviour != TcpPeer::Behaviour::halfMagic) {
      // Left out for the two behaviours in which the peer closes the connection itself: there, its
      // end would say nothing about the channel's clean-up.
      EXPECT_TRUE(peer.waitForClientClosed()) << c.name;
    }
    EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }), CANError::disconnected()) << c.name;
  }
}

// With a timeout of 30 s, getting the system's refusal text instead of timedOut shows that start
// passed the error on without waiting for the deadline.
TEST(CannelloniChannelStart, RefusedConnectionFailsAtOnceWithTheSystemText) {
  ClosedTcpPort closed;
  CannelloniChannel channel(tcpConfig(closed.port()), 30.0);
  EXPECT_EQ(errorIfThrown([&] { channel.start(rate, CANMode::normal); }),
            CANError::interfaceUnavailable(std::strerror(ECONNREFUSED)));
}

// The top-level name "invalid" is reserved and never resolves. Only the start of the text is
// compared, because the number after it depends on the resolver's answer.
TEST(CannelloniChannelStart, UnresolvableHostGivesTheDnsText) {
  CannelloniChannel channel(tcpConfig(20000, "host.invalid"), 5.0);
  auto error = errorIfThrown([&] { channel.start(rate, CANMode::normal); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, CANError::Kind::interfaceUnavailable);
  EXPECT_EQ(error->reason.rfind("DNS lookup failed (error ", 0), 0u) << error->reason;
}

// The second start reuses the connection, as the client count of 1 shows, but its mode does take
// effect: sending is refused under listenOnly and allowed after normal.
TEST(CannelloniChannelStart, SecondStartOnlyTurnsDeliveryOn) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::listenOnly);
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }),
            CANError::notSupported("transmit while the bus is listen-only"));
  channel.start(rate, CANMode::normal);
  EXPECT_NO_THROW(channel.send(frameOf(1, {})));
  EXPECT_EQ(peer.clients(), 1);
}

// Close is final even for a channel that never started: a later start is refused before it
// connects, and the event stream is already finished, so a reader does not wait for ever.
TEST(CannelloniChannelStart, StartAfterCloseIsRefused) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.close();
  EXPECT_EQ(errorIfThrown([&] { channel.start(rate, CANMode::normal); }), CANError::disconnected());
  EXPECT_EQ(peer.clients(), 0);
  EXPECT_TRUE(channel.events()->isFinished());
  channel.close();  // twice: returns at once
}

// The silent peer keeps start waiting in the handshake. Close must end that wait with
// disconnected, long before the 30 s timeout, and must also close the socket that start had
// opened.
TEST(CannelloniChannelStart, CloseDuringConnectLeavesNoLiveSocket) {
  TcpPeer peer(TcpPeer::Behaviour::silent);
  CannelloniChannel channel(tcpConfig(peer.port()), 30.0);
  auto start = std::async(std::launch::async, [&] { return errorIfThrown([&] { channel.start(rate, CANMode::normal); }); });
  // Waiting for the client makes sure that close falls in the middle of the handshake and not
  // before the connection exists.
  ASSERT_TRUE(peer.waitForClient());
  channel.close();
  EXPECT_EQ(start.get(), CANError::disconnected());
  EXPECT_TRUE(peer.waitForClientClosed());
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }), CANError::disconnected());
}

// Whichever call comes second must join the attempt under way or find it done. Both return without
// an error and the peer sees a single connection.
TEST(CannelloniChannelStart, OverlappingStartsConnectOnce) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  auto a = std::async(std::launch::async, [&] { channel.start(rate, CANMode::normal); });
  auto b = std::async(std::launch::async, [&] { channel.start(rate, CANMode::normal); });
  EXPECT_NO_THROW(a.get());
  EXPECT_NO_THROW(b.get());
  EXPECT_EQ(peer.clients(), 1);
}

// ---- link loss ----

TEST(CannelloniChannelLinkLoss, PeerClosedIsRecordedAndEndsTheStream) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  ASSERT_TRUE(peer.injectFrames({peerFrame(1, {1})}));
  // The peer closes right after writing, so the frame and the end of the stream may be read
  // together. The frame must still come out before the stream ends.
  peer.closeClient();
  auto events = channel.events();
  auto first = nextWithin(*events);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CANFrame>(*first), frameOf(1, {1}));
  EXPECT_TRUE(streamEnded(*events));
  EXPECT_EQ(channel.linkLoss(), CannelloniLinkLoss::peerClosed());
  // A later start only turns delivery back on; the stream stays finished, the reason stays.
  EXPECT_NO_THROW(channel.start(rate, CANMode::normal));
  EXPECT_TRUE(events->isFinished());
  channel.close();
  // Our own close comes after the loss and must not overwrite or clear the reason already
  // recorded.
  EXPECT_EQ(channel.linkLoss(), CannelloniLinkLoss::peerClosed());
}

// The good frame and the bad one go out in a single write. Decoding has to hand over what it
// finished before it gives up on the connection.
TEST(CannelloniChannelLinkLoss, MalformedStreamDeliversWhatCameBeforeAndCancels) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  auto good = CannelloniTestPeer::encodeFrame(peerFrame(2, {2, 2}));
  // Identifier 3, a length byte of 9 and nine data bytes. A classic CAN frame holds at most 8, so
  // the length itself is the fault, not a lack of bytes.
  good.insert(good.end(), {0, 0, 0, 3, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9});  // classic length 9
  ASSERT_TRUE(peer.inject(good));
  auto events = channel.events();
  auto first = nextWithin(*events);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<CANFrame>(*first), frameOf(2, {2, 2}));
  EXPECT_TRUE(streamEnded(*events));
  EXPECT_EQ(channel.linkLoss(), CannelloniLinkLoss::malformedStream());
  // After malformed data the channel itself drops the connection, since the start of the next
  // frame can no longer be trusted.
  EXPECT_TRUE(peer.waitForClientClosed());
}

// A reset is told apart from an orderly close: it is recorded as a failure with the system's
// words, not as peerClosed.
TEST(CannelloniChannelLinkLoss, ResetIsAFailureWithTheSystemText) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  peer.resetClient();
  EXPECT_TRUE(streamEnded(*channel.events()));
  EXPECT_EQ(channel.linkLoss(), CannelloniLinkLoss::failed(std::strerror(ECONNRESET)));
}

// The stream ends as it does after a loss, so linkLoss is what lets a reader tell our own close
// from a broken link.
TEST(CannelloniChannelLinkLoss, CloseRecordsNoReason) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  channel.close();
  EXPECT_TRUE(streamEnded(*channel.events()));
  EXPECT_FALSE(channel.linkLoss().has_value());
}

// ---- transmit ----

TEST(CannelloniChannelTransmit, RefusedSends) {
  TcpPeer peer;
  CannelloniChannel never(tcpConfig(peer.port()), 5.0);
  EXPECT_EQ(errorIfThrown([&] { never.send(frameOf(1, {})); }), CANError::disconnected());
  // Stopping a channel that never started must not move it into the connected but listen-only
  // state: the error stays disconnected.
  never.stop();
  EXPECT_EQ(errorIfThrown([&] { never.send(frameOf(1, {})); }), CANError::disconnected());

  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  // 0x800 is the first value past 11 bits (the highest is 0x7FF), and 0x20000000 below is the
  // first past 29 bits (the highest is 0x1FFFFFFF).
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(0x800, {})); }),
            CANError::invalidFrame("id 0x800 out of range for 11-bit identifier"));
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(0x20000000, {}, true)); }),
            CANError::invalidFrame("id 0x20000000 out of range for 29-bit identifier"));
  // Stop turns sending off but keeps the connection, hence the listen-only error here and
  // disconnected only after close.
  channel.stop();
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }),
            CANError::notSupported("transmit while the bus is listen-only"));
  channel.close();
  EXPECT_EQ(errorIfThrown([&] { channel.send(frameOf(1, {})); }), CANError::disconnected());
  // Nothing out of range or refused reached the peer.
  EXPECT_TRUE(peer.received().empty());
}

// Neither the loopback mode nor the loopback option makes an event: the frame goes out to the peer
// and the local stream stays empty.
TEST(CannelloniChannelTransmit, LoopbackOptionIsSentWithoutEcho) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::loopback);
  channel.send(frameOf(5, {5}), CANCore::CANSendOptions::loopback());
  ASSERT_TRUE(peer.waitForFrames(1));
  EXPECT_FALSE(nextWithin(*channel.events(), 200ms).has_value());
}

/// Holds the first batch back until released, so that a test can fill the queue first.
struct BatchGate {
  // Guards all the fields below, which are shared between the test and the thread that runs the
  // hooks.
  std::mutex mutex;
  // Serves both directions: the hooks announce `held` and new batches on it, and release wakes the
  // held hook. Each wait therefore checks its own condition.
  std::condition_variable changed;
  // Never set back, so after release the later batches pass straight through.
  bool open = false;
  bool held = false;
  std::vector<std::size_t> frames;
  std::vector<std::optional<std::uint8_t>> sequences;

  // The hooks keep a pointer to this gate, so it must outlive the channel. The tests declare it
  // before the channel, which is then destroyed first.
  CannelloniChannel::Hooks hooks() {
    CannelloniChannel::Hooks hooks;
    // Blocks the channel's sending until release. The frames wait in the queue meanwhile, so the
    // first batch can fill up instead of leaving with the first frame alone.
    hooks.beforeBatch = [this] {
      std::unique_lock lock(mutex);
      held = true;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    };
    // Notes the number of frames and, for UDP, the sequence number; the second argument is not
    // needed here.
    hooks.batchSent = [this](std::size_t count, std::size_t, std::optional<std::uint8_t> sequence) {
      std::lock_guard lock(mutex);
      frames.push_back(count);
      sequences.push_back(sequence);
      changed.notify_all();
    };
    return hooks;
  }
  bool waitHeld() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Gives back a copy of what was recorded even if the 10 s run out, so a missing batch shows as a
  // failed comparison and not as a hang.
  std::vector<std::size_t> batches(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return frames.size() >= count; });
    return frames;
  }
};

// A frame with 8 data bytes takes 4 + 1 + 8 = 13 bytes, and a datagram starts with a 5-byte
// header. 112 frames make 5 + 112 * 13 = 1461 bytes; one more would make 1474, over the limit of
// 1472. So 256 frames leave as 112, 112 and 32.
TEST(CannelloniChannelTransmit, UdpBatchesOf112WithConsecutiveSequenceNumbers) {
  UdpPeer peer;
  BatchGate gate;
  CannelloniChannel channel(udpConfig(peer.port(), freeUdpPort()), 5.0, gate.hooks());
  channel.start(rate, CANMode::normal);
  for (std::uint32_t i = 0; i < 256; ++i) channel.send(frameOf(i, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(gate.waitHeld());
  gate.release();
  ASSERT_TRUE(peer.waitForDatagrams(3));
  auto datagrams = peer.received();
  ASSERT_EQ(datagrams.size(), 3u);
  std::vector<std::size_t> counts;
  std::uint32_t next = 0;
  for (std::size_t d = 0; d < datagrams.size(); ++d) {
    EXPECT_EQ(datagrams[d].sequence, d);
    EXPECT_LE(datagrams[d].bytes.size(), 1472u);
    EXPECT_EQ(datagrams[d].count, datagrams[d].frames.size());
    counts.push_back(datagrams[d].frames.size());
    // The expected identifier runs on across datagrams, so a frame lost, repeated or moved at a
    // batch boundary would show.
    for (const auto& frame : datagrams[d].frames) EXPECT_EQ(frame.id, next++);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{112, 112, 32}));
  ASSERT_TRUE(eventually([&] { return channel.statistics()->txFrames == 256; }));
}

// Without the datagram header one more frame fits: 113 * 13 = 1469 bytes, within 1472. 256 frames
// leave as 113, 113 and 30, and TCP batches carry no sequence number.
TEST(CannelloniChannelTransmit, TcpWritesOf113) {
  TcpPeer peer;
  BatchGate gate;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0, gate.hooks());
  channel.start(rate, CANMode::normal);
  for (std::uint32_t i = 0; i < 256; ++i) channel.send(frameOf(i, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(gate.waitHeld());
  gate.release();
  EXPECT_EQ(gate.batches(3), (std::vector<std::size_t>{113, 113, 30}));
  for (const auto& sequence : gate.sequences) EXPECT_FALSE(sequence.has_value());
  ASSERT_TRUE(peer.waitForFrames(256));
  auto frames = peer.receivedFrames();
  for (std::uint32_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].id, i);
}

// The queue takes 256 frames, and those of the held batch still count towards it. The next send
// blocks rather than failing or dropping a frame, and goes on once the gate opens.
TEST(CannelloniChannelTransmit, The257thSenderWaitsForRoom) {
  TcpPeer peer;
  BatchGate gate;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0, gate.hooks());
  channel.start(rate, CANMode::normal);
  for (std::uint32_t i = 0; i < 256; ++i) channel.send(frameOf(i, {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(gate.waitHeld());
  std::atomic<bool> returned{false};
  auto sender = std::async(std::launch::async, [&] {
    channel.send(frameOf(256, {}));
    returned = true;
  });
  // The sender must still be waiting after 300 ms; had there been room, send would have returned
  // almost at once.
  EXPECT_EQ(sender.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(returned.load());
  gate.release();
  sender.get();
  ASSERT_TRUE(peer.waitForFrames(257));
  EXPECT_EQ(peer.receivedFrames().back().id, 256u);
}

TEST(CannelloniChannelTransmit, CloseWakesAWaitingSender) {
  TcpPeer peer;
  BatchGate gate;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0, gate.hooks());
  channel.start(rate, CANMode::normal);
  for (std::uint32_t i = 0; i < 256; ++i) channel.send(frameOf(i, {}));
  ASSERT_TRUE(gate.waitHeld());
  auto sender = std::async(std::launch::async, [&] { return errorIfThrown([&] { channel.send(frameOf(1, {})); }); });
  EXPECT_EQ(sender.wait_for(100ms), std::future_status::timeout);
  // Close runs on a thread of its own because it may have to wait for the batch that the gate
  // still holds.
  auto closer = std::async(std::launch::async, [&] { channel.close(); });
  // Checked before the gate opens: no room has been made in the queue yet, so it can only be close
  // that woke the sender.
  EXPECT_EQ(sender.get(), CANError::disconnected());
  gate.release();
  closer.get();
}

TEST(CannelloniChannelTransmit, FramesQueuedBeforeStopAreStillSent) {
  TcpPeer peer;
  BatchGate gate;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0, gate.hooks());
  channel.start(rate, CANMode::normal);
  channel.send(frameOf(1, {1}));
  ASSERT_TRUE(gate.waitHeld());
  // The gate guarantees that the frame is still unsent at this point. Stop refuses new sends but
  // must not throw away what was accepted earlier.
  channel.stop();
  gate.release();
  ASSERT_TRUE(peer.waitForFrames(1));
  ASSERT_TRUE(eventually([&] { return channel.statistics()->txFrames == 1; }));
}

// Send only queues a frame, so a write that fails later has no caller to tell. The channel keeps
// the error and throws it from a following send.
TEST(CannelloniChannelTransmit, AFailedBatchIsReportedOnceByTheNextSend) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  peer.resetClient();
  ASSERT_TRUE(streamEnded(*channel.events()));
  std::optional<CANError> reported;
  // The first sends may well succeed, because the failure exists only after a batch has been tried
  // on the dead connection. Hence the repeats until one throws.
  ASSERT_TRUE(eventually([&] {
    reported = errorIfThrown([&] { channel.send(frameOf(1, {})); });
    return reported.has_value();
  }));
  // The text is left open, since a write to a reset connection can fail with more than one system
  // error.
  EXPECT_EQ(reported->kind, CANError::Kind::interfaceUnavailable);
  // Reported once: the next send is queued again.
  EXPECT_FALSE(errorIfThrown([&] { channel.send(frameOf(1, {})); }).has_value());
}

// ---- receive ----

TEST(CannelloniChannelReceive, FiltersApplyToFramesOnly) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  // The filter asks for the extended identifier 0x1, so the standard frame with the same number
  // must not pass.
  channel.setFilters({CANCore::CANFilter::exact(0x1, true)});  // passes no standard frame
  Frame busOff;
  // An error frame with identifier 0x40, the bus-off bit in Linux's CAN error classes. It becomes
  // a status event, which filters do not touch.
  busOff.error = true;
  busOff.id = 0x40;
  ASSERT_TRUE(peer.injectFrames({peerFrame(0x1, {1}), busOff, peerFrame(0x2, {})}));
  auto event = nextWithin(*channel.events());
  ASSERT_TRUE(event);
  ASSERT_TRUE(std::holds_alternative<CANCore::CANStatusEvent>(*event));
  EXPECT_EQ(std::get<CANCore::CANStatusEvent>(*event).busState, CANCore::CANBusState::busOff);
  EXPECT_FALSE(nextWithin(*channel.events(), 200ms).has_value());
  auto stats = channel.statistics();
  // Neither the frames that were filtered out nor the error frame count as received.
  EXPECT_EQ(stats->rxFrames, 0u);
}

TEST(CannelloniChannelReceive, NothingIsCountedWhileDeliveryIsOff) {
  TcpPeer peer;
  CannelloniChannel channel(tcpConfig(peer.port()), 5.0);
  channel.start(rate, CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  channel.stop();
  ASSERT_TRUE(peer.injectFrames({peerFrame(0x1, {1})}));
  // Besides showing that nothing is delivered, the wait gives the channel time to read and discard
  // the frame before delivery is turned on again.
  EXPECT_FALSE(nextWithin(*channel.events(), 300ms).has_value());
  channel.start(rate, CANMode::normal);
  // The stream stayed in step while delivery was off: the next frame decodes.
  ASSERT_TRUE(peer.injectFrames({peerFrame(0x2, {2})}));
  auto event = nextWithin(*channel.events());
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<CANFrame>(*event), frameOf(0x2, {2}));
  // Two frames arrived but one was delivered, so the count is 1: the frame read while stopped is
  // not added afterwards.
  EXPECT_EQ(channel.statistics()->rxFrames, 1u);
}

// This channel is never started, so nothing needs to listen on port 1. Statistics are there from
// the beginning, with zero counts and no bus load.
TEST(CannelloniChannelReceive, StatisticsBeforeTraffic) {
  CannelloniChannel channel(tcpConfig(1), 1.0);
  auto stats = channel.statistics();
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->rxFrames, 0u);
  EXPECT_EQ(stats->txFrames, 0u);
  EXPECT_FALSE(stats->busLoad.has_value());
}

TEST(CannelloniChannel, LocalNetworkDeniedValue) {
  // The broker recognises it by value: the kind and the whole sentence.
  EXPECT_EQ(CannelloniChannel::localNetworkDenied(),
            CANError::interfaceUnavailable(
                "Local network access denied \u2014 allow Pellix under this machine\u2019s firewall settings"));
  // The opening words alone are not enough for a match, so a shortened text would no longer be
  // recognised.
  EXPECT_NE(CannelloniChannel::localNetworkDenied(), CANError::interfaceUnavailable("Local network access denied"));
  EXPECT_EQ(&CannelloniChannel::localNetworkDenied(), &CannelloniChannel::localNetworkDenied());  // made once
  EXPECT_EQ(CannelloniChannel::connectMagic, "CANNELLONIv1");
}

}  // namespace
