// Remote buses as far as the table goes: naming, handles, changing, removing, the host's list
// and the link-loss record of a remote channel.

#include <functional>
#include <future>

#include "BrokerFixture.h"
#include "LosingChannel.h"
#include "PellixCannelloni/CannelloniLinkLoss.h"
#include "TestSupport/Errors.h"

namespace PellixBroker::testing {
namespace {

using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;
using BrokerFakes::LosingChannel;

// Drives a broker through adding, renaming, re-pointing, removing and losing remote buses, and
// checks what clients and the host then see. Requests are started on the broker and resolved with
// its wait call, so their effects can be read from the test thread through the table rows and the
// recorded reports, modes and log. Channels come from fakes: tests that open a bus look at how
// many were made and which are closed. Stored entries have to be put in the config before the
// broker is started, because they are sorted into buses and set-aside entries from there.
// Reconnect timing runs on a test clock that moves when the test advances it.
class BrokerRemote : public BrokerFixture {
 protected:
  // Builds the usual connection: port 20000 and local port 0, so tests that vary just the host can
  // tell connections apart by it.
  static CannelloniConfig tcp(std::string host) { return {std::move(host), 20000, CannelloniTransport::tcp, 0}; }
};

// Names and handles follow different rules. Removing remote0 frees its number, so the third
// unnamed bus is remote0 again, while its handle ends in 2 because two handles were given out
// before it. A client holding the removed bus's handle can therefore not land on the new one.
TEST_F(BrokerRemote, UnnamedBusesAreNumberedAndHandlesNeverReused) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  auto first = broker->wait(broker->addRemoteBus(RemoteBusConfig("", tcp("a"))));
  auto second = broker->wait(broker->addRemoteBus(RemoteBusConfig("", tcp("b"))));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name, "remote0");
  EXPECT_EQ(second->name, "remote1");
  EXPECT_EQ(first->model, "Remote CAN (cannelloni)");
  ASSERT_TRUE(broker->wait(broker->removeRemoteBus("remote0")));
  auto third = broker->wait(broker->addRemoteBus(RemoteBusConfig("", tcp("c"))));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "remote0");
  EXPECT_EQ(third->handle, 0xE000000000000002ULL);
  // Remote buses share one set of names with the virtual ones, so vcan0 is taken. This refusal
  // comes back as an empty result, not as an exception.
  EXPECT_FALSE(broker->wait(broker->addRemoteBus(RemoteBusConfig("vcan0", tcp("d")))));
  // The list is not in order of adding: the new remote0 was added after remote1 and still comes
  // first.
  EXPECT_EQ(broker->wait(broker->remoteBusNames()), (std::vector<std::string>{"remote0", "remote1"}));
  auto reports = recordedRemoteReports();
  ASSERT_EQ(reports.size(), 4u);  // three adds and a removal; the refused add reports nothing
  // A report carries the whole list of configurations, not just the change.
  EXPECT_EQ(reports.back(), broker->wait(broker->remoteBusConfigs()));
}

// Modes are stored by bus name, so a rename has to carry the mode along or the bus would fall back
// to normal. The handle stays the same, because clients open a bus by its handle.
TEST_F(BrokerRemote, RenamingMovesTheStoredModeAndKeepsTheHandle) {
  config.deviceModes = {{"lab", CANCore::CANMode::listenOnly}};
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a"))));
  EXPECT_TRUE(broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("bench", tcp("b")))));
  // Two modes are recorded for one rename: the old name goes back to normal, then the new name
  // gets listen-only. Without the first, a later bus called lab would inherit the old mode.
  EXPECT_EQ(recordedModes(), (std::vector<std::pair<std::string, CANCore::CANMode>>{{"lab", CANCore::CANMode::normal},
                                                                                   {"bench", CANCore::CANMode::listenOnly}}));
  auto r = row("bench");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle, info->handle);
  EXPECT_EQ(r->mode, CANCore::CANMode::listenOnly);
  EXPECT_EQ(r->remote->host, "b");
  // An empty name keeps the name and changes the connection only.
  EXPECT_TRUE(broker->wait(broker->updateRemoteBus("bench", RemoteBusConfig("", tcp("c")))));
  EXPECT_EQ(row("bench")->remote->host, "c");
  // An unknown name is answered with false and does not throw.
  EXPECT_FALSE(broker->wait(broker->updateRemoteBus("nope", RemoteBusConfig("", tcp("c")))));
}

// A refused rename is refused whole: the connection sent along with the taken name is not applied
// either, so the host is still a.
TEST_F(BrokerRemote, ATakenNewNameIsRefused) {
  config.virtualBuses = {"vcan0"};
  startBroker();
  broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a"))));
  EXPECT_FALSE(broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("vcan0", tcp("b")))));
  EXPECT_EQ(row("lab")->remote->host, "a");
}

// The new connection takes effect at once on a bus in use. The count goes from 1 to 2: the first
// channel is closed and one new channel carries the bus, without the client starting again.
TEST_F(BrokerRemote, ChangingTheConnectionOfAnOpenBusReopensItThere) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a"))));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  ASSERT_EQ(remoteChannels.madeCount(), 1u);
  EXPECT_TRUE(broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("", tcp("b")))));
  ASSERT_EQ(remoteChannels.madeCount(), 2u);
  EXPECT_TRUE(remoteChannels.channels()[0]->isClosed());
  EXPECT_FALSE(remoteChannels.last()->isClosed());
  EXPECT_TRUE(isOnBus("lab"));
}

TEST_F(BrokerRemote, RemovalDisconnectsItsClientsAndClosesTheChannel) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a"))));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  // Drops the replies to opening and starting, so the message list compared below holds just what
  // the removal caused.
  client->clear();
  EXPECT_TRUE(broker->wait(broker->removeRemoteBus("lab")));
  EXPECT_FALSE(hasBus("lab"));
  // Polls, so the test does not depend on the flush and the close being finished by the time the
  // removal is answered.
  ASSERT_TRUE(eventually([&] { return client->closeAfterFlushCount() == 1 && remoteChannels.last()->isClosed(); }));
  // The client gets exactly one message, the disconnected error, before its connection is closed.
  EXPECT_EQ(client->messages(), (std::vector<Message>{Message::Error{CANCore::CANError::disconnected()}}));
  EXPECT_TRUE(recordedRemoteReports().back().empty());
  EXPECT_FALSE(broker->wait(broker->removeRemoteBus("lab")));
}

// Adding and changing must apply the same port check. A bad port throws with the reason as its
// text, unlike a taken or unknown name, which is answered without an exception.
TEST_F(BrokerRemote, PortsOutOfRangeAreRefusedWithTheReasonWhetherAddedOrChanged) {
  startBroker();
  ASSERT_TRUE(broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a")))));
  const auto before = broker->wait(broker->remoteBusConfigs());
  const auto reportsBefore = recordedRemoteReports().size();
  // The ports are 64-bit so that a wrong value reaches the check unchanged. Cut to 16 bits, 99999
  // would become 34463 and pass. No refusal means the case must be accepted.
  struct Case {
    std::int64_t port;
    std::int64_t localPort;
    std::optional<std::string> refusal;
  };
  // The cases sit on both sides of the limits. Port 0 is refused while local port 0 is accepted,
  // so the two ranges start at different values.
  const Case cases[] = {
      {99999, 0, "port 99999 is out of range (1-65535)"},
      {0, 0, "port 0 is out of range (1-65535)"},
      {-1, 0, "port -1 is out of range (1-65535)"},
      {65536, 20000, "port 65536 is out of range (1-65535)"},
      {20000, -1, "local port -1 is out of range (0-65535)"},
      {20000, 70000, "local port 70000 is out of range (0-65535)"},
      {1, 65535, std::nullopt},
      {65535, 0, std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.port);
    SCOPED_TRACE(testCase.localPort);
    const CannelloniConfig connection{"b", testCase.port, CannelloniTransport::udp, testCase.localPort};
    // Both requests are wrapped in lambdas so that the exception is raised inside errorOf, and so
    // that a case can make the request where it needs it.
    auto added = [&] { return broker->wait(broker->addRemoteBus(RemoteBusConfig("bench", connection))); };
    auto changed = [&] { return broker->wait(broker->updateRemoteBus("lab", RemoteBusConfig("", connection))); };
    if (!testCase.refusal) {
      EXPECT_TRUE(added());
      EXPECT_TRUE(changed());
      // Both changes are undone so that the next case starts from the same table. Writing back
      // before[0] passes lab's own name, which does not count as taken.
      ASSERT_TRUE(broker->wait(broker->removeRemoteBus("bench")));
      ASSERT_TRUE(broker->wait(broker->updateRemoteBus("lab", before[0])));
      continue;
    }
    const CANCore::CANError refusal = CANCore::CANError::notSupported(*testCase.refusal);
    EXPECT_EQ(PellixTesting::errorOf([&] { added(); }), refusal);
    EXPECT_EQ(PellixTesting::errorOf([&] { changed(); }), refusal);
    // Neither refused request may leave a trace: no bench bus, and lab still with its old
    // connection.
    EXPECT_EQ(broker->wait(broker->remoteBusConfigs()), before);
  }
  // Only the accepted cases (an add, a change, a removal and a change back each) were reported.
  EXPECT_EQ(recordedRemoteReports().size(), reportsBefore + 8);
}

// Bad stored entries are kept instead of being lost or stopping the start. They stay out of the
// bus list but remain in what the host is told to store, until they are replaced or dropped.
TEST_F(BrokerRemote, AStoredBusWithAPortOutOfRangeIsSetAsideUntilReplacedOrDropped) {
  const RemoteBusConfig lab("lab", {"lab.local", 99999, CannelloniTransport::tcp, 0});
  const RemoteBusConfig bench("bench", {"10.0.0.8", 20000, CannelloniTransport::udp, 70000});
  const RemoteBusConfig rig("rig", tcp("10.0.0.9"));
  config.remoteBuses = {lab, rig, bench};
  startBroker();
  // Neither is a bus, so nothing lists or opens a port no socket can use.
  EXPECT_EQ(broker->wait(broker->remoteBusConfigs()), std::vector<RemoteBusConfig>{rig});
  const Broker::SetAsideRemoteBus labAside{lab, "port 99999 is out of range (1-65535)", ""};
  const Broker::SetAsideRemoteBus benchAside{bench, "local port 70000 is out of range (0-65535)", ""};
  // Set-aside entries keep their stored order, lab before bench, with rig taken out from between
  // them.
  EXPECT_EQ(broker->wait(broker->setAsideRemoteBuses()), (std::vector<Broker::SetAsideRemoteBus>{labAside, benchAside}));
  // The host's stored list keeps both as they were.
  EXPECT_EQ(recordedRemoteReports().back(), (std::vector<RemoteBusConfig>{rig, lab, bench}));

  // A replacement that is still out of range is refused and keeps the entry.
  EXPECT_THROW(broker->wait(broker->replaceSetAsideRemoteBus(labAside, RemoteBusConfig("", {"lab.local", 0, CannelloniTransport::tcp, 0}))),
               CANCore::CANException);
  // Only an entry that is set aside can be replaced or dropped.
  const Broker::SetAsideRemoteBus notAside{rig, "port 99999 is out of range (1-65535)", ""};
  // rig is a working bus, so an entry naming it matches nothing set aside, even with a believable
  // reason. The answer is false, whereas a replacement with a bad port throws.
  EXPECT_FALSE(broker->wait(broker->replaceSetAsideRemoteBus(notAside, RemoteBusConfig("", tcp("x")))));
  EXPECT_FALSE(broker->wait(broker->dropSetAsideRemoteBus(notAside)));
  // A taken name leaves the entry set aside.
  EXPECT_FALSE(broker->wait(broker->replaceSetAsideRemoteBus(labAside, RemoteBusConfig("rig", tcp("lab.local")))));
  // Four refused requests later, both entries are still there.
  EXPECT_EQ(broker->wait(broker->setAsideRemoteBuses()).size(), 2u);

  const RemoteBusConfig mended("lab", tcp("lab.local"));
  EXPECT_TRUE(broker->wait(broker->replaceSetAsideRemoteBus(labAside, RemoteBusConfig("", mended.connection))));
  // The mended entry becomes a bus under its own name and is listed before rig.
  EXPECT_EQ(broker->wait(broker->remoteBusConfigs()), (std::vector<RemoteBusConfig>{mended, rig}));
  // lab has moved from the set-aside tail to the buses at the front; bench still follows them.
  EXPECT_EQ(recordedRemoteReports().back(), (std::vector<RemoteBusConfig>{mended, rig, bench}));

  EXPECT_TRUE(broker->wait(broker->dropSetAsideRemoteBus(benchAside)));
  // An entry can be dropped once; the second attempt finds nothing and answers false.
  EXPECT_FALSE(broker->wait(broker->dropSetAsideRemoteBus(benchAside)));
  EXPECT_TRUE(broker->wait(broker->setAsideRemoteBuses()).empty());
  EXPECT_EQ(recordedRemoteReports().back(), (std::vector<RemoteBusConfig>{mended, rig}));
}

// Lengths are limited in bytes: 65535 is accepted and 65536 refused, for the name and for the host
// alike.
TEST_F(BrokerRemote, NamesAndHostsTheWireCannotCarryAreRefusedWhetherAddedOrChanged) {
  startBroker();
  const RemoteBusConfig lab("lab", tcp("a"));
  ASSERT_TRUE(broker->wait(broker->addRemoteBus(lab)));
  const auto reportsBefore = recordedRemoteReports().size();
  struct Case {
    std::string name;
    std::string host;
    std::optional<std::string> refusal;
  };
  // The last two cases are broken UTF-8 in different ways: the byte ff cannot occur in UTF-8 at
  // all, and c3 opens a two-byte sequence that the end of the string cuts short.
  const Case cases[] = {
      {std::string(65535, 'n'), "b", std::nullopt},
      {"bench", std::string(65535, 'h'), std::nullopt},
      {std::string(65536, 'n'), "b", "the name is longer than 65535 bytes"},
      {"bench", std::string(65536, 'h'), "the host is longer than 65535 bytes"},
      {"bench\xff", "b", "the name is not UTF-8"},
      {"bench", "b\xc3", "the host is not UTF-8"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.refusal.value_or("accepted"));
    const RemoteBusConfig wanted(testCase.name, tcp(testCase.host));
    auto added = [&] { return broker->wait(broker->addRemoteBus(wanted)); };
    auto changed = [&] { return broker->wait(broker->updateRemoteBus("lab", wanted)); };
    if (!testCase.refusal) {
      EXPECT_TRUE(added());
      // The added bus must go before the change, because the change renames lab to this same name
      // and would be refused while it is taken.
      ASSERT_TRUE(broker->wait(broker->removeRemoteBus(testCase.name)));
      EXPECT_TRUE(changed());
      // After the change the bus is known by the case's name, so the way back to lab has to
      // address it by that name.
      ASSERT_TRUE(broker->wait(broker->updateRemoteBus(testCase.name, lab)));
      continue;
    }
    const CANCore::CANError refusal = CANCore::CANError::notSupported(*testCase.refusal);
    EXPECT_EQ(PellixTesting::errorOf([&] { added(); }), refusal);
    EXPECT_EQ(PellixTesting::errorOf([&] { changed(); }), refusal);
    EXPECT_EQ(broker->wait(broker->remoteBusConfigs()), std::vector<RemoteBusConfig>{lab});
  }
  // Only the accepted cases (an add, a removal, a change and a change back each) were reported.
  EXPECT_EQ(recordedRemoteReports().size(), reportsBefore + 8);
}

// Loading goes through the entries in stored order, and the first holder of a name keeps it: lab
// becomes a bus and the second lab is set aside.
TEST_F(BrokerRemote, StoredEntriesThatCannotBeBusesAreSetAsideWithTheirReasonAndStoredText) {
  config.virtualBuses = {"vcan0"};
  const RemoteBusConfig longestName(std::string(65535, 'n'), tcp("10.0.0.1"));
  const RemoteBusConfig longestHost("wide", tcp(std::string(65535, 'h')));
  const RemoteBusConfig nameOver(std::string(65536, 'n'), tcp("10.0.0.2"));
  const RemoteBusConfig hostOver("far", tcp(std::string(65536, 'h')));
  const RemoteBusConfig lab("lab", tcp("10.0.0.3"));
  const RemoteBusConfig secondLab("lab", tcp("10.0.0.4"));
  const RemoteBusConfig likeVirtual("vcan0", tcp("10.0.0.5"));
  const RemoteBusConfig unreadable("rig", tcp(""));
  const std::string unreadableText = R"({ "name": "rig", "connection": {"host": 7} })";
  // Spaced and ordered differently from the text the broker writes itself, so a rewritten entry
  // would not compare equal to the one stored.
  const std::string secondLabText = R"({"name":"lab",  "connection":{"port":20000,"host":"10.0.0.4","transport":"tcp","localPort":0}})";
  // Good and bad entries are mixed to show that one bad entry does not affect those after it. The
  // last brings its reason along; the reasons for the other four are found while loading.
  config.remoteBuses = {longestName, nameOver,  lab, StoredRemoteBus(secondLab, secondLabText), hostOver, longestHost,
                        likeVirtual, StoredRemoteBus(unreadable, unreadableText, "the host is not text")};
  startBroker();
  // The buses are listed by name, not in stored order: lab, then the long run of n, then wide.
  EXPECT_EQ(broker->wait(broker->remoteBusConfigs()), (std::vector<RemoteBusConfig>{lab, longestName, longestHost}));
  const std::vector<Broker::SetAsideRemoteBus> setAside{
      {nameOver, "the name is longer than 65535 bytes", ""},
      {secondLab, "a bus named lab already exists", secondLabText},
      {hostOver, "the host is longer than 65535 bytes", ""},
      {likeVirtual, "a bus named vcan0 already exists", ""},
      {unreadable, "the host is not text", unreadableText},
  };
  EXPECT_EQ(broker->wait(broker->setAsideRemoteBuses()), setAside);
  // The host is told to store every entry again: the buses, then the entries set aside as they
  // were stored.
  const std::vector<StoredRemoteBus> stored{lab,
                                            longestName,
                                            longestHost,
                                            StoredRemoteBus(nameOver, ""),
                                            StoredRemoteBus(secondLab, secondLabText),
                                            StoredRemoteBus(hostOver, ""),
                                            StoredRemoteBus(likeVirtual, ""),
                                            StoredRemoteBus(unreadable, unreadableText)};
  ASSERT_FALSE(recordedStoredLists().empty());
  EXPECT_EQ(recordedStoredLists().back(), stored);
  EXPECT_EQ(StoredRemoteBus(secondLab, secondLabText).text(), secondLabText);
  // An entry without stored text is written as compact JSON with its keys in alphabetical order.
  EXPECT_EQ(StoredRemoteBus(lab).text(), R"({"connection":{"host":"10.0.0.3","localPort":0,"port":20000,"transport":"tcp"},"name":"lab"})");

  // A replacement that keeps a name the wire cannot carry is refused like an add; one with a
  // new name is made a bus.
  EXPECT_THROW(broker->wait(broker->replaceSetAsideRemoteBus(setAside[0], RemoteBusConfig("", tcp("10.0.0.2")))),
               CANCore::CANException);
  // This is the entry whose replacement was just refused, so the refusal must have left it in
  // place.
  EXPECT_TRUE(broker->wait(broker->replaceSetAsideRemoteBus(setAside[0], RemoteBusConfig("short", tcp("10.0.0.2")))));
  // An unreadable entry can be dropped.
  EXPECT_TRUE(broker->wait(broker->dropSetAsideRemoteBus(setAside[4])));
  // Taking out the first and the last entry leaves the others in their order.
  EXPECT_EQ(broker->wait(broker->setAsideRemoteBuses()),
            (std::vector<Broker::SetAsideRemoteBus>{setAside[1], setAside[2], setAside[3]}));
}

TEST_F(BrokerRemote, ALostLinkIsRecordedAnnouncedAndLogged) {
  // The factory may run on another thread than the test, so the list of channels is guarded by a
  // mutex.
  std::vector<std::shared_ptr<LosingChannel>> made;
  std::mutex madeMutex;
  config.remoteChannelFactory = [&](const CannelloniConfig&, double timeout) -> std::shared_ptr<CANCore::CANChannel> {
    // Trial channels are kept out of the list, so its last element is the channel carrying the
    // bus, the one the test has to break.
    if (timeout == 3.0) return std::make_shared<FakeChannel>();  // a reachability trial
    auto channel = std::make_shared<LosingChannel>();
    std::lock_guard lock(madeMutex);
    made.push_back(channel);
    return channel;
  };
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", {"10.0.0.7", 20000, CannelloniTransport::tcp, 0})));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  client->clear();
  // A second loss shows that the count carries on across a successful reconnect, from 1 to 2.
  for (int loss = 1; loss <= 2; ++loss) {
    std::shared_ptr<LosingChannel> channel;
    {
      // Held just for the copy: the reconnect calls the factory, which takes the same mutex.
      std::lock_guard lock(madeMutex);
      channel = made.back();
    }
    channel->endStream();
    ASSERT_TRUE(client->waitFor([&](const auto& m) { return !statusesOf(m).empty(); }));
    auto lost = statusesOf(client->messages())[0];
    EXPECT_EQ(lost.busState, CANCore::CANBusState::busOff);
    EXPECT_EQ(lost.notice, "Lost the connection to 10.0.0.7:20000 (" +
                               PellixCannelloni::CannelloniLinkLoss::peerClosed().description() + ") — reconnecting");
    auto record = row("lab")->lastLinkLoss;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->count, loss);
    EXPECT_EQ(record->lastReason, PellixCannelloni::CannelloniLinkLoss::peerClosed().description());
    // Time may move only once the reconnect is asleep. Advanced earlier, the second would pass
    // before the sleep began and the reconnect would go on waiting.
    ASSERT_TRUE(clock.waitForPendingSleeps(1));
    // One second is enough in both rounds, so the delay does not grow after a reconnect that
    // worked.
    clock.advance(1s);
    ASSERT_TRUE(client->waitFor([](const auto& m) { return statusesOf(m).size() >= 2; }));
    // Clears the loss and the return, so that the first status in the next round is the new loss.
    client->clear();
  }
  auto log = recordedLog();
  // Two rounds with a lost and a restored line each make four entries; the 1000 ms is the one
  // second the clock was advanced.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "lab link lost: " + PellixCannelloni::CannelloniLinkLoss::peerClosed().description());
  EXPECT_EQ(log[1], "lab link restored after 1000 ms");
}

// The decision to reconnect has to look at who is started after the lost channel is closed, not
// when the loss is noticed. Holding the close opens that gap, and the only client stops within it.
TEST_F(BrokerRemote, AfterALossWithNobodyStartedNoReconnectRuns) {
  startBroker();
  auto info = broker->wait(broker->addRemoteBus(RemoteBusConfig("lab", tcp("a"))));
  auto client = openedClient(info->handle);
  broker->wait(broker->start(client));
  auto channel = remoteChannels.last();
  channel->hold(Call::close);
  channel->endStream();
  ASSERT_TRUE(channel->waitUntilHeld(Call::close));
  // The client stops while the lost channel is still being closed.
  auto stopped = std::make_shared<std::promise<void>>();
  // Waiting for the stop here would hang, since it cannot finish until the held close is released
  // below. The callback shares ownership of the promise, so the promise lives as long as the
  // callback does.
  broker->then(broker->stop(client), [stopped](std::exception_ptr) { stopped->set_value(); });
  broker->wait(broker->virtualBusNames());  // the stop has run up to its wait for the bus
  channel->release(Call::close);
  stopped->get_future().get();
  ASSERT_TRUE(eventually([&] { return !isOnBus("lab"); }));
  // One more round trip through the broker gives a wrongly scheduled reconnect the chance to show
  // before the sleeps are counted.
  broker->wait(broker->snapshot());
  EXPECT_EQ(clock.pendingSleeps(), 0u);
  // The count is still 1, so nothing was opened in place of the lost channel.
  EXPECT_EQ(remoteChannels.madeCount(), 1u);
}

}  // namespace
}  // namespace PellixBroker::testing
