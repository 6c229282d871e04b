// The broker served on a real socket, driven by raw clients: hello negotiation, the request table,
// fan-out with echoes, transmitter introductions and filters, refusals, statistics and removal.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <stdexcept>
#include <optional>
#include <set>
#include <vector>

#include <asio/post.hpp>

#include "PellixBroker/PellixConnection.h"
#include "PellixClient/PellixProxyChannel.h"
#include "ServerHarness.h"

namespace PellixBroker::ServerTesting {
namespace {

using CANCore::CANError;

// Keeps bus events and transmitter introductions in the order they were read and drops everything
// else, so the tests can count and index what fan-out delivered. An event need not be a frame;
// frameOf tells the two apart.
std::vector<PellixMessage> trafficOnly(const std::vector<PellixMessage>& messages) {
  std::vector<PellixMessage> out;
  for (const auto& message : messages) {
    if (message.is<PellixMessage::Event>() || message.is<PellixMessage::Transmitter>()) out.push_back(message);
  }
  return out;
}

// Returns null for a message that is no event and for an event that holds something other than a
// frame. The pointer leads into `message` itself, so it may be used only while that message stays
// alive and unchanged.
const CANCore::CANFrame* frameOf(const PellixMessage& message) {
  auto* event = message.get_if<PellixMessage::Event>();
  return event ? std::get_if<CANCore::CANFrame>(&event->event) : nullptr;
}

// --- Hello ---------------------------------------------------------------------------------------

TEST(ServerHello, CompatibleVersionsAreAnsweredWithTheBrokersVersionAndSession) {
  ServerHarness harness;
  std::optional<std::uint32_t> previousID;
  // The lowest and the highest of these minor versions stand on either side of the broker's own
  // 2.8. The ack names 0x0208 for all three, so the broker states its own version and does not
  // echo the client's.
  for (std::uint16_t version : {std::uint16_t{0x0200}, std::uint16_t{0x020F}, std::uint16_t{0x0208}}) {
    SCOPED_TRACE(version);
    RawClient client(harness.path());
    client.hello(version, "tool");
    auto ack = client.readCase<PellixMessage::HelloAck>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->version, 0x0208);
    EXPECT_EQ(ack->sessionID, harness.broker->sessionID);
    EXPECT_EQ(ack->sessionStart, harness.broker->sessionStart);
    ASSERT_TRUE(ack->transmitterID);
    // Connection ids are taken one after another across the process.
    if (previousID) {
      // The first id depends on how many connections the process made earlier, so only the step
      // between rounds is checked. Another connection opened inside this loop would take an id of
      // its own and break the `+ 1`.
      EXPECT_EQ(*ack->transmitterID, *previousID + 1);
    }
    previousID = ack->transmitterID;
  }
}

// The high byte of the version is the major number and the low byte the minor, so 0x0109 reads as
// 1.9 in the error text. A newer major and an older one are refused in the same way.
TEST(ServerHello, OtherMajorVersionsGetTheProtocolErrorThenTheConnectionCloses) {
  ServerHarness harness;
  struct Case {
    std::uint16_t version;
    const char* text;
  };
  for (const Case& testCase : {Case{0x0300, "unsupported protocol 3.0 — Pellix speaks 2.8"},
                               Case{0x0109, "unsupported protocol 1.9 — Pellix speaks 2.8"}}) {
    SCOPED_TRACE(testCase.text);
    RawClient client(harness.path());
    client.hello(testCase.version, "future");
    std::vector<PellixMessage> received;
    // Everything read up to the close lands in `received`. Exactly one message there means that
    // the error came and that no helloAck was sent beside it.
    ASSERT_TRUE(client.waitForClose(5s, &received));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], PellixMessage(PellixMessage::Error{CANError::protocolError(testCase.text)}));
  }
}

// The harness has already read the ack to "first", so the ack read here can only belong to the
// second hello. The bus is opened after the rename, and the name is then checked in the broker's
// own snapshot, where the single entry shows that "second" took the place of "first" and was not
// added next to it.
TEST(ServerHello, ASecondHelloReplacesTheNameAndIsAnsweredAgain) {
  ServerHarness harness;
  auto client = harness.client("first");
  client->hello(0x0208, "second");
  ASSERT_TRUE(client->readCase<PellixMessage::HelloAck>());
  ASSERT_TRUE(ServerHarness::openAndStart(*client, vcan0));
  auto rows = harness.broker->wait(harness.broker->snapshot());
  auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.name == "vcan0"; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->clientNames(), std::vector<std::string>{"second"});
}

// The client is built directly because harness.client() would say hello first. Both a subscription
// and a plain list request have to work without it.
TEST(ServerHello, AClientThatNeverSaidHelloIsServed) {
  ServerHarness harness;
  RawClient client(harness.path());
  ASSERT_TRUE(ServerHarness::openAndStart(client, vcan0));
  client.send(PellixMessage::ListVirtualBuses{});
  auto list = client.readCase<PellixMessage::VirtualBusList>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->names, std::vector<std::string>{"vcan0"});
}

// --- Request table -------------------------------------------------------------------------------

TEST(ServerRequests, MessagesOnlyTheBrokerSendsAreIgnoredAndTheConnectionStays) {
  ServerHarness harness;
  auto client = harness.client("odd");
  client->send(PellixMessage::Ok{});
  client->send(PellixMessage::BusHealthList{});
  client->send(PellixMessage::SetFilters{{CANCore::CANFilter::exact(0x100)}});  // no subscription yet
  client->send(PellixMessage::ListVirtualBuses{});
  // read() takes the very next message, whatever its kind, where readCase would pass over others.
  // An answer to any of the three messages before the list request would therefore turn up here
  // and fail the test.
  auto next = client->read();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->is<PellixMessage::VirtualBusList>()) << next->name();
}

// The cases run in order over one connection and build on each other: the empty name comes out as
// vcan1, the list then shows both buses, and the removal needs vcan1 to exist. The empty remote
// list after the refused port 0 shows that the refused bus was not kept. Reordering the rows or
// adding one in between changes the answers expected further down.
TEST(ServerRequests, AdministrationAnswersAndRefusals) {
  ServerHarness harness;
  auto client = harness.client("admin");
  const PellixMessage ok = PellixMessage::Ok{};
  const PellixMessage inUse = PellixMessage::Error{CANError::deviceInUse()};
  const PellixMessage notFound = PellixMessage::Error{CANError::deviceNotFound()};
  using Summary = PellixProtocol::RemoteBusSummary;
  struct Case {
    PellixMessage request;
    PellixMessage answer;
  };
  const Case cases[] = {
      {PellixMessage::AddVirtualBus{"vcan0"}, inUse},
      {PellixMessage::AddVirtualBus{""}, ok},  // vcan1
      {PellixMessage::ListVirtualBuses{}, PellixMessage::VirtualBusList{{"vcan0", "vcan1"}}},
      {PellixMessage::RemoveVirtualBus{"nope"}, notFound},
      {PellixMessage::RemoveVirtualBus{"vcan1"}, ok},
      {PellixMessage::RemoveRemoteBus{"nope"}, notFound},
      // The one port the wire carries that no peer listens on is refused with the reason.
      {PellixMessage::AddRemoteBus{Summary{"lab", "lab.local", 0, Summary::Transport::tcp, 0}},
       PellixMessage::Error{CANError::notSupported("port 0 is out of range (1-65535)")}},
      {PellixMessage::ListRemoteBuses{}, PellixMessage::RemoteBusList{}},
      {PellixMessage::OpenChannel{0x1234, false}, notFound},
      {PellixMessage::RequestStatistics{}, PellixMessage::Statistics{}},  // no subscription
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.request.name());
    client->send(testCase.request);
    auto answer = client->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, testCase.answer);
  }
}

TEST(ServerRequests, ARequestWhoseBrokerCallFailsIsAnsweredAsFailed) {
  // The broker calls the two callbacks below from its own threads while the test flips the flag,
  // hence the atomic. It is shared because the callbacks are moved into the broker along with the
  // configuration.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  auto configuration = quietConfiguration();
  // With the flag set, a change to the remote buses fails in the host's callback. That is how
  // removeRemoteBus is made to fail below, after "lab" was added while the flag was still clear.
  configuration.onRemoteBusesChange = [failing](const std::vector<StoredRemoteBus>&) {
    if (*failing) throw std::runtime_error("the stored list is gone");
  };
  configuration.remote.peerListener =
      [failing](const PellixCannelloni::CannelloniConfig&) -> std::shared_ptr<PellixCannelloni::PeerListening> {
    if (*failing) throw std::runtime_error("no socket left");
    return nullptr;
  };
  ServerHarness harness(configuration);
  auto client = harness.client("admin");
  using Summary = PellixProtocol::RemoteBusSummary;
  client->send(PellixMessage::AddRemoteBus{Summary{"lab", "10.0.0.9", 20000, Summary::Transport::udp, 0}});
  auto added = client->read();
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, PellixMessage(PellixMessage::Ok{}));
  failing->store(true);

  // Answered by ok or error: the error stands in for the reply, and the connection is served on.
  client->send(PellixMessage::RemoveRemoteBus{"lab"});
  auto removal = client->read();
  ASSERT_TRUE(removal);
  EXPECT_EQ(*removal, PellixMessage(PellixMessage::Error{
                          CANError::notSupported("the broker could not serve removeRemoteBus")}));
  client->send(PellixMessage::ListVirtualBuses{});
  ASSERT_TRUE(client->readCase<PellixMessage::VirtualBusList>());

  // A reply of its own kind that cannot come: the error, then the end of the connection.
  client->send(PellixMessage::AddRemoteBus{Summary{"bench", "10.0.0.8", 20000, Summary::Transport::udp, 0}});
  // Only the arrival of an answer is required, not its kind. Reading it here also keeps it out of
  // `received`, which has to hold nothing but the error for listBusStatus.
  ASSERT_TRUE(client->read());
  client->send(PellixMessage::ListBusStatus{});
  std::vector<PellixMessage> received;
  ASSERT_TRUE(client->waitForClose(30s, &received));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], PellixMessage(PellixMessage::Error{
                             CANError::notSupported("the broker could not serve listBusStatus")}));
}

// 99999 is above 65535, the highest port there is. Cut down to 16 bits it would read as 34463, a
// port nobody stored, so the entry is left out of the reply. "rig" next to it must still be listed
// with its fields intact, which shows that one bad entry doesn't cost the client the whole list.
TEST(ServerRequests, AStoredRemoteBusWithAPortOutOfRangeLeavesTheListAnswered) {
  auto configuration = quietConfiguration();
  using Transport = PellixCannelloni::CannelloniTransport;
  configuration.remoteBuses = {RemoteBusConfig("lab", {"lab.local", 99999, Transport::tcp, 0}),
                               RemoteBusConfig("rig", {"10.0.0.9", 20000, Transport::udp, 20001})};
  ServerHarness harness(configuration);
  auto client = harness.client("ctl");
  client->send(PellixMessage::ListRemoteBuses{});
  auto answer = client->read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, PellixMessage(PellixMessage::RemoteBusList{
                         {PellixProtocol::RemoteBusSummary{"rig", "10.0.0.9", 20000, PellixProtocol::RemoteBusSummary::Transport::udp, 20001}}}));
}

TEST(ServerRequests, AReplyTheWireCannotCarryIsAnsweredByAnErrorAndTheEndOfTheConnection) {
  // A text longer than a wire string may be: a virtual-bus name given through the broker's own
  // interface.
  const std::string tooLong(70000, 'h');
  ServerHarness harness;
  // The name is 70001 characters long, above the 65535 that the next test shows a wire string can
  // hold. The broker itself accepts it; the trouble begins only when the list has to be encoded
  // for a client.
  ASSERT_TRUE(harness.broker->wait(harness.broker->addVirtualBus("v" + tooLong)));
  auto client = harness.client("ctl");
  client->send(PellixMessage::ListVirtualBuses{});
  std::vector<PellixMessage> received;
  ASSERT_TRUE(client->waitForClose(30s, &received));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], PellixMessage(PellixMessage::Error{CANError::notSupported("the broker could not send virtualBusList")}));
}

// Probes the limit from both sides, for the name and for the host separately: 65535 characters
// must pass and 65536 must be set aside. Watching, listing, status and health are each tried,
// because each reply has to be encoded with the longest strings in it.
TEST(ServerRequests, StoredRemoteBusesTheWireCannotCarryAreSetAsideAndEveryClientIsServed) {
  using Transport = PellixCannelloni::CannelloniTransport;
  const RemoteBusConfig longestName(std::string(65535, 'n'), {"10.0.0.1", 20000, Transport::udp, 0});
  const RemoteBusConfig longestHost("wide", {std::string(65535, 'h'), 20000, Transport::udp, 0});
  auto configuration = quietConfiguration();
  configuration.remoteBuses = {longestName, longestHost,
                               RemoteBusConfig(std::string(65536, 'n'), {"10.0.0.2", 20000, Transport::udp, 0}),
                               RemoteBusConfig("far", {std::string(65536, 'h'), 20000, Transport::udp, 0})};
  // Every host answers, so every remote bus is shown to watchers; nothing listens.
  configuration.remote.peerListener = [](const PellixCannelloni::CannelloniConfig&) -> std::shared_ptr<PellixCannelloni::PeerListening> {
    return nullptr;
  };
  configuration.remote.hostProbe = [](std::string, std::int64_t) -> asio::awaitable<PellixCannelloni::HostProbe::Result> {
    co_return PellixCannelloni::HostProbe::Result::up();
  };
  ServerHarness harness(configuration);

  auto watcher = harness.client("watcher");
  watcher->send(PellixMessage::WatchDevices{});
  std::set<std::string> seen;
  // Device events may come in any order and vcan0 is among them, so the loop collects names until
  // both long ones were seen. A repeated event does no harm in a set. Each read has its own 10
  // seconds, and since this client opened no bus, any message other than a device event is an
  // error.
  while (!seen.contains(longestName.name) || !seen.contains(longestHost.name)) {
    auto message = watcher->read(10s);
    ASSERT_TRUE(message) << "not shown: " << seen.size() << " of vcan0 and the two remote buses";
    auto* event = message->get_if<PellixMessage::DeviceEvent>();
    ASSERT_TRUE(event) << message->name();
    seen.insert(event->event.device.name);
  }

  auto client = harness.client("ctl");
  client->send(PellixMessage::ListRemoteBuses{});
  auto list = client->readCase<PellixMessage::RemoteBusList>();
  ASSERT_TRUE(list);
  // The two entries at the limit come back in the order they were configured, and the two that are
  // one character over are missing.
  EXPECT_EQ(list->buses, (std::vector<PellixProtocol::RemoteBusSummary>{longestName.summary(), longestHost.summary()}));
  client->send(PellixMessage::ListBusStatus{});
  EXPECT_TRUE(client->readCase<PellixMessage::BusStatusList>());
  client->send(PellixMessage::ListBusHealth{});
  EXPECT_TRUE(client->readCase<PellixMessage::BusHealthList>());
}

// Shows that a refused send leaves the connection and its channel usable: the same client starts
// the bus afterwards and transmits.
TEST(ServerRequests, SendBeforeStartIsRefusedAndStatisticsCountTheVirtualBusTraffic) {
  ServerHarness harness;
  auto client = harness.client("sender");
  client->send(PellixMessage::OpenChannel{vcan0, false});
  ASSERT_TRUE(client->readCase<PellixMessage::BusMode>());
  client->send(PellixMessage::Send{frame(0x10), {}});
  auto refusal = client->read();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, PellixMessage(PellixMessage::Error{
                          CANError::notSupported("start the bus before transmitting on it")}));
  client->send(PellixMessage::Start{});
  ASSERT_TRUE(client->readCase<PellixMessage::Ok>());
  for (int i = 0; i < 3; ++i) client->send(PellixMessage::Send{frame(0x10), {}});
  // Requests of one connection are served in order, so the three sends are counted before the
  // statistics are taken. The count is 3 and not 4 because the send refused before the start is
  // left out of it.
  client->send(PellixMessage::RequestStatistics{});
  auto stats = client->readCase<PellixMessage::Statistics>();
  ASSERT_TRUE(stats);
  ASSERT_TRUE(stats->stats);
  EXPECT_EQ(stats->stats->txFrames, 3u);
}

TEST(ServerRequests, BusStatusAndHealthListsAreAnswered) {
  ServerHarness harness;
  auto client = harness.client("status");
  client->send(PellixMessage::ListBusStatus{});
  auto status = client->readCase<PellixMessage::BusStatusList>();
  ASSERT_TRUE(status);
  // The quiet configuration has no adapters and no remote buses, so vcan0 is the only row. Both
  // lists rely on that.
  ASSERT_EQ(status->rows.size(), 1u);
  EXPECT_EQ(status->rows[0].name, "vcan0");
  EXPECT_EQ(status->rows[0].handle, vcan0);
  client->send(PellixMessage::ListBusHealth{});
  auto health = client->readCase<PellixMessage::BusHealthList>();
  ASSERT_TRUE(health);
  ASSERT_EQ(health->entries.size(), 1u);
  EXPECT_EQ(health->entries[0].name, "vcan0");
}

// --- Fan-out -------------------------------------------------------------------------------------

TEST(ServerFanOut, EchoesTransmitterIntroductionsFiltersAndOwnCopies) {
  ServerHarness harness;
  auto a = harness.client("alpha");                 // 2.8, no own copies
  auto b = harness.client("bravo");                 // 2.8
  auto c = harness.client("charlie", 0x0206);       // 2.6: copies, never transmitter messages
  auto d = harness.client("delta");                 // 2.8, wants its own copies
  auto f = harness.client("foxtrot");               // filters to 0x100 only
  ASSERT_TRUE(ServerHarness::openAndStart(*a, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*b, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*c, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*d, vcan0, true));
  ASSERT_TRUE(ServerHarness::openAndStart(*f, vcan0));
  f->send(PellixMessage::SetFilters{{CANCore::CANFilter::exact(0x100)}});

  // Requests of one connection are served in order, different connections concurrently: a
  // round trip on a connection shows that everything it sent before has been handled.
  std::map<RawClient*, std::vector<PellixMessage>> received;
  // Frames that arrive ahead of the list reply are kept under their client and not thrown away. A
  // client may be read several times in this test, and its expected frames are compared with the
  // sum of all those reads.
  auto roundTrip = [&](RawClient& client) {
    client.send(PellixMessage::ListVirtualBuses{});
    std::vector<PellixMessage> before;
    EXPECT_TRUE(client.readCase<PellixMessage::VirtualBusList>(5s, &before));
    auto traffic = trafficOnly(before);
    auto& all = received[&client];
    all.insert(all.end(), traffic.begin(), traffic.end());
  };
  // The filter must be in force before the first frame goes out. Without this round trip alpha's
  // 0x123 could be handled first and reach foxtrot unfiltered, as the two requests travel on
  // different connections.
  roundTrip(*f);
  a->send(PellixMessage::Send{frame(0x123), {}});
  a->send(PellixMessage::Send{frame(0x100), {}});
  // Waits until both of alpha's frames were handled before delta sends. This fixes the order
  // 0x123, 0x100, 0x124 that the comparisons below expect at each receiver.
  roundTrip(*a);
  d->send(PellixMessage::Send{frame(0x124), {}});
  roundTrip(*d);

  const auto alpha = harness.transmitterIDs["alpha"];
  const auto delta = harness.transmitterIDs["delta"];
  // By now both senders' round trips are done, so what is meant for this client was sent out
  // before its own list request. Reading up to the reply therefore yields all of it, and a missing
  // frame is really missing and not just late.
  auto collect = [&](RawClient& client) {
    roundTrip(client);
    return received[&client];
  };
  // The copy a subscriber should see: the frame as it was sent, marked as transmitted and carrying
  // the id of the connection that sent it.
  auto copy = [](std::uint32_t id, std::uint32_t transmitter) {
    auto echo = frame(id);
    echo.isTransmit = true;
    echo.transmitterID = transmitter;
    return echo;
  };
  // Compares frames alone, so introductions in between don't matter. The timestamp differs from
  // run to run; it is required to be present and then removed, since otherwise no frame would
  // equal its expected copy.
  auto expectFrames = [&](const std::vector<PellixMessage>& got, std::vector<CANCore::CANFrame> expected) {
    std::vector<CANCore::CANFrame> frames;
    for (const auto& message : got) {
      if (auto* received = frameOf(message)) {
        auto stripped = *received;
        EXPECT_TRUE(stripped.sharedTimestamp.has_value());
        stripped.sharedTimestamp.reset();
        frames.push_back(stripped);
      }
    }
    EXPECT_EQ(frames, expected);
  };

  auto atB = collect(*b);
  ASSERT_GE(atB.size(), 1u);
  // One introduction per transmitter, each before its first copy.
  std::vector<std::uint32_t> introduced;
  for (const auto& message : atB) {
    if (auto* t = message.get_if<PellixMessage::Transmitter>()) introduced.push_back(t->transmitter.id);
  }
  // Alpha sent two frames but is introduced once, and delta follows because it sent later. The ids
  // are those the harness noted from each helloAck.
  EXPECT_EQ(introduced, (std::vector<std::uint32_t>{alpha, delta}));
  ASSERT_TRUE(atB[0].is<PellixMessage::Transmitter>());
  EXPECT_EQ(atB[0].get_if<PellixMessage::Transmitter>()->transmitter.name, "alpha");
  expectFrames(atB, {copy(0x123, alpha), copy(0x100, alpha), copy(0x124, delta)});

  auto atC = collect(*c);
  EXPECT_TRUE(std::none_of(atC.begin(), atC.end(), [](const auto& m) { return m.template is<PellixMessage::Transmitter>(); }));
  expectFrames(atC, {copy(0x123, alpha), copy(0x100, alpha), copy(0x124, delta)});

  // Alpha opened the bus without asking for its own sends, so of the three frames only 0x124 is
  // left. Delta asked for them and gets all three, its own included.
  auto atA = collect(*a);  // only delta's frame; never its own
  expectFrames(atA, {copy(0x124, delta)});

  auto atD = collect(*d);  // alpha's frames and its own copy
  expectFrames(atD, {copy(0x123, alpha), copy(0x100, alpha), copy(0x124, delta)});

  auto atF = collect(*f);  // only what passes its filter
  expectFrames(atF, {copy(0x100, alpha)});
}

// Five frames from one sender make six messages at the receiver: one introduction, then the frames
// 0x200 to 0x204. The frame at index i has id 0x200 + (i - 1), so index 1 must be 0x200 and index
// 5 must be 0x204. A second introduction would raise the count and shift the indexes.
TEST(ServerFanOut, ATransmitterThatKeepsSendingIsIntroducedOnce) {
  ServerHarness harness;
  auto a = harness.client("alpha");
  auto b = harness.client("bravo");
  ASSERT_TRUE(ServerHarness::openAndStart(*a, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*b, vcan0));
  for (int i = 0; i < 5; ++i) a->send(PellixMessage::Send{frame(0x200 + i), {}});
  a->send(PellixMessage::ListVirtualBuses{});  // a round trip: every send has been handled
  ASSERT_TRUE(a->readCase<PellixMessage::VirtualBusList>());
  b->send(PellixMessage::ListVirtualBuses{});
  std::vector<PellixMessage> before;
  ASSERT_TRUE(b->readCase<PellixMessage::VirtualBusList>(5s, &before));
  auto traffic = trafficOnly(before);
  ASSERT_EQ(traffic.size(), 6u);
  EXPECT_TRUE(traffic[0].is<PellixMessage::Transmitter>());
  for (std::size_t i = 1; i < traffic.size(); ++i) {
    ASSERT_NE(frameOf(traffic[i]), nullptr);
    EXPECT_EQ(frameOf(traffic[i])->id, 0x200u + (i - 1));
  }
}

// A program that stays connected, as the client library keeps names, names a transmitter that
// sends again after more short-lived senders than it keeps names for came and went.
TEST(ServerFanOut, AProxyChannelNamesATransmitterThatSendsAgainAfterManyShortLivedOnes) {
  ServerHarness harness;
  auto rare = harness.client("rare");
  ASSERT_TRUE(ServerHarness::openAndStart(*rare, vcan0));
  CANCore::CANDeviceInfo info;
  info.name = "vcan0";
  info.handle = vcan0;
  auto channel = PellixClient::openChannel(info, harness.path(), false, false);
  channel->start();
  auto events = channel->events();
  // The next frame the channel reads from `rare`, and the name it gives that frame.
  const auto nameOfRaresNextFrame = [&]() -> std::string {
    // One deadline covers the whole search. The frames of the short-lived senders are passed over
    // by their transmitter id, and a time limit per event would start afresh with each of them.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (auto event = events->next(deadline)) {
      const auto* sent = std::get_if<CANCore::CANFrame>(&*event);
      if (!sent || sent->transmitterID != harness.transmitterIDs["rare"]) continue;
      const auto transmitter = channel->transmitter(*sent);
      return transmitter ? transmitter->name : "(no name)";
    }
    return "(no frame)";
  };
  rare->send(PellixMessage::Send{frame(0x100), {}});
  EXPECT_EQ(nameOfRaresNextFrame(), "rare");
  // The `<=` gives transmitterLimit + 1 senders, one more than the channel keeps names for. With
  // exactly the limit, this loop alone would not exceed it. Each sender disconnects at the end of
  // its pass and the next one is a new connection with its own id.
  for (std::size_t i = 0; i <= PellixClient::PellixProxyChannel::transmitterLimit; ++i) {
    RawClient sender(harness.path());  // served in order: one round trip shows the frame went out
    sender.hello(0x0208, "short-lived");
    for (const PellixMessage& request : {PellixMessage(PellixMessage::OpenChannel{vcan0, false}),
                                         PellixMessage(PellixMessage::Start{}),
                                         PellixMessage(PellixMessage::Send{frame(0x200), {}}),
                                         PellixMessage(PellixMessage::ListVirtualBuses{})})
      sender.send(request);
    ASSERT_TRUE(sender.readCase<PellixMessage::VirtualBusList>());
  }
  rare->send(PellixMessage::Send{frame(0x100), {}});
  EXPECT_EQ(nameOfRaresNextFrame(), "rare");
  channel->close();
}

// --- Removal and connection end ------------------------------------------------------------------

TEST(ServerRemoval, WatchersAreToldThenSubscribersGetDisconnectedThenTheirConnectionEnds) {
  ServerHarness harness;
  auto admin = harness.client("admin");
  admin->send(PellixMessage::AddVirtualBus{"bench"});
  ASSERT_TRUE(admin->readCase<PellixMessage::Ok>());
  auto busList = harness.broker->wait(harness.broker->snapshot());
  auto row = std::find_if(busList.begin(), busList.end(), [](const auto& r) { return r.name == "bench"; });
  ASSERT_NE(row, busList.end());
  // The ok to addVirtualBus carries no handle, so it is taken from the broker's snapshot, looked
  // up by name.
  const auto handle = row->handle;

  auto watcher = harness.client("watcher");
  watcher->send(PellixMessage::WatchDevices{});
  // This client both watches devices and subscribes to the bus, which makes the order of the two
  // notices visible on one connection. `plain` only subscribes and shows that the error doesn't
  // depend on watching.
  ASSERT_TRUE(ServerHarness::openAndStart(*watcher, handle));
  auto plain = harness.client("plain");
  ASSERT_TRUE(ServerHarness::openAndStart(*plain, handle));

  admin->send(PellixMessage::RemoveVirtualBus{"bench"});
  ASSERT_TRUE(admin->readCase<PellixMessage::Ok>());

  std::vector<PellixMessage> atWatcher;
  ASSERT_TRUE(watcher->waitForClose(10s, &atWatcher));
  std::vector<PellixMessage> tail;
  // The watch also reports devices that are present, and those events are of no interest here.
  // Keeping only disconnections and errors leaves two entries, whose order is the point: first the
  // device event for "bench", then the error that precedes the close.
  for (const auto& message : atWatcher) {
    if (auto* e = message.get_if<PellixMessage::DeviceEvent>()) {
      if (e->event.kind == CANCore::CANDeviceEvent::Kind::disconnected) tail.push_back(message);
    } else if (message.is<PellixMessage::Error>()) {
      tail.push_back(message);
    }
  }
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].get_if<PellixMessage::DeviceEvent>()->event.device.name, "bench");
  EXPECT_EQ(tail[1], PellixMessage(PellixMessage::Error{CANError::disconnected()}));

  std::vector<PellixMessage> atPlain;
  ASSERT_TRUE(plain->waitForClose(10s, &atPlain));
  ASSERT_FALSE(atPlain.empty());
  EXPECT_EQ(atPlain.back(), PellixMessage(PellixMessage::Error{CANError::disconnected()}));

  // The admin connection is untouched.
  admin->send(PellixMessage::ListVirtualBuses{});
  auto list = admin->readCase<PellixMessage::VirtualBusList>();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->names, std::vector<std::string>{"vcan0"});
}

TEST(ServerConnection, MessagesQueuedBeforeTheClientLeftAreStillDispatched) {
  // Another client's request holds the broker (the host's callback waits for the test), so the
  // leaving client's requests are still in its connection's inbox when it has gone. (The held
  // request may be handled on its own connection's reader, which then waits with the broker.)
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto configuration = quietConfiguration();
  // Only the first change is held up: exchange returns true once and false from then on. A later
  // call that went further would set `entered` a second time, which throws. The shared pointers
  // let the callback be copied and still act on the same state.
  configuration.onRemoteBusesChange = [entered, released, first = std::make_shared<std::atomic<bool>>(true)](
                                          const std::vector<StoredRemoteBus>&) {
    if (!first->exchange(false)) return;
    entered->set_value();
    released.wait();
  };
  // Whatever happens below, the broker is let go before the harness stops it.
  struct Release {
    std::shared_ptr<std::promise<void>> promise;
    bool done = false;
    void now() {
      // The test calls this itself and the destructor calls it again. The flag lets only the first
      // call through, since setting a promise twice throws.
      if (!std::exchange(done, true)) promise->set_value();
    }
    ~Release() { now(); }
  } letGo{release};
  ServerHarness harness(configuration);
  RawClient holder(harness.path());
  using Summary = PellixProtocol::RemoteBusSummary;
  holder.send(PellixMessage::AddRemoteBus{Summary{"held", "10.0.0.9", 20000, Summary::Transport::udp, 0}});
  ASSERT_EQ(entered->get_future().wait_for(30s), std::future_status::ready);  // its dispatch is under way
  {
    RawClient leaving(harness.path());
    leaving.send(PellixMessage::AddVirtualBus{"left-behind"});
    leaving.send(PellixMessage::AddVirtualBus{"left-behind-too"});
    // Both connections must have been in the server's list before the wait for a count of 1 means
    // anything. Without this step that wait could succeed on the holder alone, before the leaving
    // client was even accepted.
    ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 2; }, 30s));
  }
  // The leaving connection's reader has read everything, seen the client leave and left the
  // server's list; its two requests still wait behind the held one.
  ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 1; }, 30s));
  letGo.now();
  ASSERT_TRUE(eventually([&] { return harness.broker->wait(harness.broker->virtualBusNames()).size() == 3; }, 30s));
  const auto names = harness.broker->wait(harness.broker->virtualBusNames());
  // The list is ordered by name and not by age: vcan0 existed first and comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"left-behind", "left-behind-too", "vcan0"}));
}

// A frame starts with its length in four bytes, highest first. In the first case the length is 1
// and the body is the lone tag 0x63. In the second the length is 0x01000001, or 16777217, one byte
// over 16 MiB, and no body follows, so the header alone ends the connection. Each case needs a new
// client because its connection does not survive.
TEST(ServerConnection, AnUndecodableFrameEndsTheConnectionWithoutAWord) {
  ServerHarness harness;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"unknown tag", {0, 0, 0, 1, 0x63}},
      {"announces more than 16 MiB", {0x01, 0x00, 0x00, 0x01}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    auto client = harness.client("broken");
    client->sendRaw(testCase.bytes);
    std::vector<PellixMessage> before;
    ASSERT_TRUE(client->waitForClose(5s, &before));
    EXPECT_TRUE(before.empty());
  }
}

}  // namespace
}  // namespace PellixBroker::ServerTesting

namespace PellixBroker::ServerTesting {
namespace {

TEST(ServerDispatch, RequestsOfAClientThatLeftBeforeItsDispatchBeganAreStillServed) {
  ServerHarness harness;
  // Keep the broker's strand busy, so the connection's dispatch cannot begin yet.
  std::promise<void> gate;
  // If an assertion below ends the test early, destroying the unset promise also makes this future
  // ready. The gate is declared after the harness and so is destroyed before it, which frees the
  // strand before the harness stops the broker.
  auto opened = gate.get_future().share();
  std::promise<void> holding;
  asio::post(harness.broker->strand(), [opened, &holding] {
    holding.set_value();
    opened.wait();
  });
  // Until this returns, the posted function may not have started, and the client's request could
  // still reach the strand ahead of it. The wait also keeps `holding`, which the function uses by
  // reference, alive for long enough.
  holding.get_future().wait();

  RawClient leaving(harness.path());
  ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 1; }));
  // The count of 1 just seen makes front() valid. The pointer is weak so that the test doesn't
  // keep the connection alive itself, as that would hide a connection that goes away before its
  // requests are served.
  std::weak_ptr<PellixConnection> connection = harness.server->connections().front();
  leaving.send(PellixMessage::AddVirtualBus{"late"});
  leaving.close();
  // The connection must have left the server's list and either be destroyed or have no running
  // thread. Only then is it finished and ready to be reaped by the next accept.
  ASSERT_TRUE(eventually([&] {
    auto live = connection.lock();
    return harness.server->connectionCount() == 0 && (!live || live->threadsFinished());
  }));
  // The accept loop reaps finished connections before it accepts: once the next client is in
  // the live set, the one that left has been reaped.
  RawClient next(harness.path());
  ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 1; }));

  gate.set_value();
  // The name is polled for, because the strand was only just freed and a query may be answered
  // before the departed client's request has run.
  EXPECT_TRUE(eventually([&] {
    const auto names = harness.broker->wait(harness.broker->virtualBusNames());
    return std::find(names.begin(), names.end(), "late") != names.end();
  }));
}

}  // namespace
}  // namespace PellixBroker::ServerTesting
