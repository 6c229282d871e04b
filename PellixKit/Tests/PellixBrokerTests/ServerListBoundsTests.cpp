// What one client builds, every client receives: replies that list buses and the first watch burst
// always fit what a client may be sent, and every text the broker builds from a client's text fits
// the wire. A client that adds buses with the longest names, many buses or a long host is refused
// with a reason; the others go on being served.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BusTableChecks.h"  // how a failing check shows a cost
#include "FakeChannel.h"
#include "FakeMonitor.h"
#include "LosingChannel.h"
#include "PellixBroker/BusDiagnostics.h"
#include "PellixBroker/BusListBudget.h"
#include "PellixBroker/ModuleText.h"
#include "PellixProtocol/Framing.h"
#include "PellixProtocol/WireCodec.h"
#include "ServedClients.h"
#include "ServerHarness.h"

namespace PellixBroker::ServerTesting {
namespace {

using CANCore::CANError;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;
using PellixProtocol::maxWireCount;

/// A text of `bytes` bytes that ends in "-<index>", so that each is a name of its own.
std::string boundsText(std::size_t index, std::size_t bytes = maxWireCount, char fill = 'n') {
  const std::string tag = "-" + std::to_string(index);
  return std::string(bytes - tag.size(), fill) + tag;
}

/// A configuration without any outside world whose remote hosts never answer a trial.
BrokerConfiguration silentHostsConfiguration() {
  auto configuration = quietConfiguration();
  configuration.remoteChannelFactory = [](const CannelloniConfig&, double) -> std::shared_ptr<CANCore::CANChannel> {
    throw CANCore::CANException(CANError::timedOut());
  };
  return configuration;
}

/// Sends `request(i)` for i = 0, 1, ... and reads each answer until one is not `ok`; at most
/// `most` requests. The number answered `ok`, and the first other answer (an error, or none when
/// the connection ended or `most` were taken).
std::pair<int, std::optional<PellixMessage>> requestUntilRefused(RawClient& client,
                                                                 const std::function<PellixMessage(int)>& request, int most) {
  for (int i = 0; i < most; ++i) {
    if (!client.send(request(i))) return {i, std::nullopt};
    auto answer = client.readUntil([](const PellixMessage& m) { return m.is<PellixMessage::Ok>() || m.is<PellixMessage::Error>(); },
                                   10s);
    if (!answer) return {i, std::nullopt};
    if (!answer->is<PellixMessage::Ok>()) return {i, answer};
  }
  return {most, std::nullopt};
}

/// The refusal's reason, checked to be the one for lists that would grow too long.
void expectListRefusal(const std::optional<PellixMessage>& answer) {
  ASSERT_TRUE(answer) << "never refused";
  const auto* error = answer->get_if<PellixMessage::Error>();
  ASSERT_NE(error, nullptr) << answer->name();
  EXPECT_EQ(error->error.kind, CANError::Kind::notSupported);
  EXPECT_NE(error->error.description().find("too long to send to a client"), std::string::npos) << error->error.description();
}

// --- The budget against the real encoder ---------------------------------------------------------

struct BudgetCase {
  const char* what;
  BusKind kind;
  CANCore::CANDeviceInfo info;
  std::optional<CannelloniConfig> connection;
};

std::vector<BudgetCase> budgetCases() {
  auto adapter = BrokerFakes::adapterInfo("pcan1a2b", 0x1234);
  adapter.locationID = 0x01020000;
  adapter.serialNumber = "SN-0042";
  auto longAdapter = BrokerFakes::adapterInfo(boundsText(1), 0x1235);
  longAdapter.serialNumber = boundsText(2, 300);
  auto virtualInfo = [](std::string name, std::uint64_t index) {
    CANCore::CANDeviceInfo info;
    info.name = std::move(name);
    info.model = "Virtual Bus";
    info.handle = Broker::virtualHandleBase + index;
    info.capabilities.modes = {CANCore::CANMode::normal};
    return info;
  };
  auto remoteInfo = [](std::string name, std::uint64_t index) {
    CANCore::CANDeviceInfo info;
    info.name = std::move(name);
    info.model = "Remote CAN (cannelloni)";
    info.handle = Broker::remoteHandleBase + index;
    info.capabilities.modes = {CANCore::CANMode::normal};
    return info;
  };
  return {
      {"a virtual bus", BusKind::virtualBus, virtualInfo("vcan0", 0), std::nullopt},
      {"a virtual bus with the longest name", BusKind::virtualBus, virtualInfo(boundsText(3), 1), std::nullopt},
      {"an adapter", BusKind::physical, adapter, std::nullopt},
      {"an adapter with long texts", BusKind::physical, longAdapter, std::nullopt},
      {"a remote bus", BusKind::remote, remoteInfo("lab", 0), CannelloniConfig{"10.0.0.7", 20000, CannelloniTransport::udp, 0}},
      {"a remote bus with a long host", BusKind::remote, remoteInfo("far", 1),
       CannelloniConfig{boundsText(4, 60000, '0'), 20000, CannelloniTransport::tcp, 0}},
      {"a remote bus with the longest name and host", BusKind::remote, remoteInfo(boundsText(5), 2),
       CannelloniConfig{boundsText(6), 65535, CannelloniTransport::tcp, 65535}},
  };
}

TEST(BusListBudget, EachBusCostsWhatTheEncoderWritesForItWithItsLongestReasons) {
  BusListBudget budget;
  PellixMessage::VirtualBusList virtualList;
  PellixMessage::RemoteBusList remoteList;
  PellixMessage::BusStatusList statusList;
  PellixMessage::BusHealthList healthList;
  std::size_t burst = 0;
  for (const auto& c : budgetCases()) {
    SCOPED_TRACE(c.what);
    const BusListCost cost = busListCost(c.kind, c.info, c.connection);
    budget.add(cost);
    if (c.kind == BusKind::virtualBus) virtualList.names.push_back(c.info.name);
    if (c.kind == BusKind::remote)
      remoteList.buses.push_back(RemoteBusConfig(c.info.name, *c.connection).summary());
    // The row with every text the broker may write about the bus, each at its allowance.
    const std::size_t reason = reasonAllowance(c.kind, c.connection ? c.connection->host.size() : 0);
    PellixProtocol::BusStatus row;
    row.handle = c.info.handle;
    row.name = c.info.name;
    row.unreachable = std::string(reason, 'r');
    row.lastLinkLoss = PellixProtocol::LinkLossRecord{7, 1.5e9, std::string(reason, 'l')};
    statusList.rows.push_back(row);
    const std::size_t health = healthAllowance(c.kind);
    healthList.entries.push_back({c.info.handle, c.info.name, {PellixProtocol::BusHealth::Severity::warning, std::string(health, 'h')}});
    const std::size_t event =
        PellixProtocol::PellixFraming::frame(PellixMessage::DeviceEvent{CANCore::CANDeviceEvent::connected(c.info)}).size();
    EXPECT_EQ(cost.watchBurst, event);
    burst += event;
  }
  const auto framed = [](const PellixMessage& m) { return PellixProtocol::PellixFraming::frame(m).size(); };
  const BusListCost& total = budget.total();
  EXPECT_EQ(BusListBudget::listOverhead + total.virtualBusList, framed(virtualList));
  EXPECT_EQ(BusListBudget::listOverhead + total.remoteBusList, framed(remoteList));
  EXPECT_EQ(BusListBudget::listOverhead + total.busStatusList, framed(statusList));
  EXPECT_EQ(BusListBudget::listOverhead + total.busHealthList, framed(healthList));
  EXPECT_EQ(total.watchBurst, burst);
  EXPECT_EQ(total.entries, budgetCases().size());
  EXPECT_EQ(total.virtualEntries, 2u);
  EXPECT_EQ(total.remoteEntries, 3u);
}

TEST(BusListBudget, RefusesWhatWouldTakeAnyReplyPastItsLimitOrAnyListPastItsEntriesWithRoomKeptForAdapters) {
  using Shortfall = BusListBudget::Shortfall;
  const BusListCost& adapters = BusListBudget::reservedForAdapters();
  BusListBudget budget;
  BusListCost one;
  one.busStatusList = BusListBudget::replyLimit - BusListBudget::listOverhead - adapters.busStatusList;
  one.entries = 1;
  EXPECT_EQ(budget.shortfall(one), Shortfall::none);  // exactly the limit, with the adapters' room
  budget.add(one);
  BusListCost byte;
  byte.busHealthList = 1;
  EXPECT_EQ(budget.shortfall(byte), Shortfall::none);  // another list
  byte.busStatusList = 1;
  EXPECT_EQ(budget.shortfall(byte), Shortfall::bytes);  // one byte over
  EXPECT_EQ(budget.shortfall(byte, one), Shortfall::none);  // in place of the bus that takes the room
  BusListCost burst;
  burst.watchBurst = BusListBudget::watchBurstLimit() - adapters.watchBurst;
  EXPECT_EQ(budget.shortfall(burst), Shortfall::none);
  ++burst.watchBurst;
  EXPECT_EQ(budget.shortfall(burst), Shortfall::bytes);
  BusListCost many;
  many.entries = maxWireCount - BusListBudget::adapterReserve - 1;  // with `one`
  EXPECT_EQ(budget.shortfall(many), Shortfall::none);
  ++many.entries;
  EXPECT_EQ(budget.shortfall(many), Shortfall::entries);
  budget.remove(one);
  EXPECT_EQ(budget.total(), BusListCost{});
}

TEST(BusListBudget, TheRoomKeptIsForTheLargestEventsAClientCausesAndForAdaptersAsDriversDescribeThem) {
  // The largest device event a client can cause, as the encoder writes it.
  CANCore::CANDeviceInfo remote;
  remote.name = boundsText(1);
  remote.model = remoteBusModel;
  remote.handle = Broker::remoteHandleBase;
  remote.capabilities.modes = {CANCore::CANMode::normal};
  EXPECT_EQ(BusListBudget::largestDeviceEvent(),
            PellixProtocol::PellixFraming::frame(PellixMessage::DeviceEvent{CANCore::CANDeviceEvent::connected(remote)}).size());
  // A full first burst and that many of them, behind what may wait ahead, fit a client's outbox.
  EXPECT_LE(BusListBudget::watchBurstLimit() + BusListBudget::eventsAfterBurst * BusListBudget::largestDeviceEvent(),
            BusListBudget::replyLimit);
  EXPECT_GE(BusListBudget::eventsAfterBurst, 20u);
  // Adapters as the drivers name them take no more than the room kept for each.
  auto adapter = BrokerFakes::adapterInfo("pcan1a2b", 0x1234);
  adapter.locationID = 0x01020000;
  adapter.serialNumber = "0123456789ABCDEF";
  const BusListCost one = busListCost(BusKind::physical, adapter, std::nullopt);
  const BusListCost& kept = BusListBudget::reservedForAdapters();
  EXPECT_EQ(kept.entries, BusListBudget::adapterReserve);
  EXPECT_GE(kept.busStatusList, BusListBudget::adapterReserve * one.busStatusList);
  EXPECT_GE(kept.busHealthList, BusListBudget::adapterReserve * one.busHealthList);
  EXPECT_GE(kept.watchBurst, BusListBudget::adapterReserve * one.watchBurst);
}

// --- Texts the broker builds ------------------------------------------------------------------------

TEST(WireTexts, AComposedTextQuotingLongValuesFitsTheWireWithItsValuesShortened) {
  const std::string host = boundsText(7, maxWireCount, '0');
  const std::string noResponse = moduleFormat("No response from %@", host);
  EXPECT_EQ(noResponse.size(), maxWireCount);
  EXPECT_TRUE(noResponse.starts_with("No response from 0000"));
  EXPECT_TRUE(noResponse.ends_with("0-7"));
  EXPECT_NE(noResponse.find("\u2026"), std::string::npos);
  // Two long values, one quoted twice: the whole still fits and keeps its own words.
  const std::string twice = moduleFormat("%1$@ and %2$@, then %1$@ again", boundsText(8, 40000, 'a'), boundsText(9, 40000, 'b'));
  EXPECT_LE(twice.size(), maxWireCount);
  EXPECT_NE(twice.find(" and "), std::string::npos);
  EXPECT_TRUE(twice.ends_with("a-8 again"));
  EXPECT_TRUE(PellixProtocol::isValidUTF8(twice));
  // What fits is left as it is.
  EXPECT_EQ(moduleFormat("No response from %@", std::string("host")), "No response from host");
}

// --- On the wire: the hostile client does its worst, and the others are served ---------------------------

TEST(ServerListBounds, VirtualBusesWithTheLongestNamesAreRefusedBeforeAnyListStopsFitting) {
  ServerHarness harness;
  auto hostile = harness.client("hostile");
  auto [added, refusal] = requestUntilRefused(
      *hostile, [](int i) { return PellixMessage::AddVirtualBus{boundsText(static_cast<std::size_t>(i))}; }, 200);
  expectListRefusal(refusal);
  EXPECT_NE(refusal->get_if<PellixMessage::Error>()->error.description().find("shorter names and hosts"), std::string::npos);
  // The watch burst binds first: about 2.7 MiB of device events, the rest of what a client may be
  // sent being kept for the events that follow it.
  EXPECT_GE(added, 40);
  EXPECT_FALSE(hostile->closed()) << "a refusal is an answer, not the end of the connection";
  // Nothing was added by the refusal.
  EXPECT_EQ(harness.broker->wait(harness.broker->virtualBusNames()).size(), static_cast<std::size_t>(added) + 1);
  expectWellBehavedClientsServed(harness, "buses with the longest names");
  // Room comes back with a removal.
  hostile->send(PellixMessage::RemoveVirtualBus{boundsText(0)});
  ASSERT_TRUE(hostile->readCase<PellixMessage::Ok>());
  hostile->send(PellixMessage::AddVirtualBus{boundsText(1000)});
  EXPECT_TRUE(hostile->readCase<PellixMessage::Ok>());
}

TEST(ServerListBounds, RemoteBusesWithLongNamesAndHostsAreRefusedBeforeAnyListStopsFitting) {
  ServerHarness harness(silentHostsConfiguration());
  auto hostile = harness.client("hostile");
  auto [added, refusal] = requestUntilRefused(
      *hostile,
      [](int i) {
        PellixProtocol::RemoteBusSummary bus;
        bus.name = boundsText(static_cast<std::size_t>(i), 30000);
        bus.host = boundsText(static_cast<std::size_t>(i), 30000, '0');
        bus.transport = PellixProtocol::RemoteBusSummary::Transport::tcp;
        return PellixMessage::AddRemoteBus{bus};
      },
      200);
  expectListRefusal(refusal);
  EXPECT_GE(added, 20);
  // A rename or a new host that would take the room is refused too, and changes nothing.
  auto& broker = *harness.broker;
  const std::string first = boundsText(0, 30000);
  const CannelloniConfig longer{boundsText(0, maxWireCount, '0'), 20000, CannelloniTransport::tcp, 0};
  try {
    broker.wait(broker.updateRemoteBus(first, RemoteBusConfig(boundsText(0, maxWireCount), longer)));
    ADD_FAILURE() << "the update was not refused";
  } catch (const CANCore::CANException& e) {
    EXPECT_NE(e.error().description().find("too long to send to a client"), std::string::npos) << e.error().description();
  }
  const auto configs = broker.wait(broker.remoteBusConfigs());
  ASSERT_EQ(configs.size(), static_cast<std::size_t>(added));
  const auto kept = std::find_if(configs.begin(), configs.end(), [&](const RemoteBusConfig& c) { return c.name == first; });
  ASSERT_NE(kept, configs.end());
  EXPECT_EQ(kept->connection.host, boundsText(0, 30000, '0'));
  // One that takes no more room is made.
  EXPECT_TRUE(broker.wait(broker.updateRemoteBus(first, RemoteBusConfig(boundsText(0, 30000, 'm'), kept->connection))));
  expectWellBehavedClientsServed(harness, "remote buses with long names and hosts");
}

TEST(ServerListBounds, ARenamedBusOrANewHostTakesTheRoomOfItsNewTextsUntilTheBusIsRemoved) {
  ServerHarness harness(silentHostsConfiguration());
  auto& broker = *harness.broker;
  const auto longHost = [](std::size_t index) {
    return CannelloniConfig{boundsText(index, 30000, '0'), 20000, CannelloniTransport::tcp, 0};
  };
  std::size_t next = 0;
  // Remote buses with the longest names and long hosts until one is refused; how many went in.
  const auto fill = [&] {
    for (int added = 0; added < 200; ++added, ++next) {
      try {
        broker.wait(broker.addRemoteBus(RemoteBusConfig(boundsText(next), longHost(next))));
      } catch (const CANCore::CANException&) {
        return added;
      }
    }
    ADD_FAILURE() << "never refused";
    return 200;
  };
  ASSERT_GE(fill(), 10);
  // Room for four more: the first four leave.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(broker.wait(broker.removeRemoteBus(boundsText(i))));
  // Two small buses grow into buses like those: a new host first, then a new name. Each then
  // takes the room of one of them, for as long as it has those texts.
  const CannelloniConfig shortHost{"127.0.0.1", 20000, CannelloniTransport::tcp, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string small = "lab" + std::to_string(i);
    ASSERT_TRUE(broker.wait(broker.addRemoteBus(RemoteBusConfig(small, shortHost))));
    ASSERT_TRUE(broker.wait(broker.updateRemoteBus(small, RemoteBusConfig("", longHost(900 + i)))));
    ASSERT_TRUE(broker.wait(broker.updateRemoteBus(small, RemoteBusConfig(boundsText(900 + i), longHost(900 + i)))));
  }
  EXPECT_EQ(fill(), 2);
  // Removed, they give back exactly what they took.
  for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(broker.wait(broker.removeRemoteBus(boundsText(900 + i))));
  EXPECT_EQ(fill(), 2);
  expectWellBehavedClientsServed(harness, "buses that grew and left");
}

TEST(ServerListBounds, StoredRemoteBusesPastWhatTheListsCarryAreSetAsideWithTheReason) {
  auto configuration = silentHostsConfiguration();
  for (std::size_t i = 0; i < 300; ++i)
    configuration.remoteBuses.emplace_back(
        RemoteBusConfig(boundsText(i, 60000), CannelloniConfig{"127.0.0.1", 20000, CannelloniTransport::tcp, 0}));
  std::vector<StoredRemoteBus> reported;
  std::mutex reportedMutex;
  configuration.onRemoteBusesChange = [&](const std::vector<StoredRemoteBus>& list) {
    std::lock_guard lock(reportedMutex);
    reported = list;
  };
  ServerHarness harness(std::move(configuration));
  const auto setAside = harness.broker->wait(harness.broker->setAsideRemoteBuses());
  const auto made = harness.broker->wait(harness.broker->remoteBusNames());
  EXPECT_GE(made.size(), 40u);
  ASSERT_EQ(made.size() + setAside.size(), 300u);
  // The first entries are buses, the rest are set aside, in their stored order, with the reason.
  for (std::size_t i = 0; i < setAside.size(); ++i) {
    EXPECT_EQ(setAside[i].config.name, boundsText(made.size() + i, 60000));
    EXPECT_NE(setAside[i].reason.find("too long to send to a client"), std::string::npos) << setAside[i].reason;
  }
  {
    // Nothing of the stored list is lost: the host keeps every entry.
    std::lock_guard lock(reportedMutex);
    EXPECT_EQ(reported.size(), 300u);
  }
  expectWellBehavedClientsServed(harness, "a long stored remote-bus list");
}

// --- Texts built from a client's text ------------------------------------------------------------

TEST(ServerListBounds, ABusWhoseLongHostNeverAnswersIsListedWithTheReasonShortened) {
  ServerHarness harness(silentHostsConfiguration());
  auto hostile = harness.client("hostile");
  const std::string host = boundsText(0, maxWireCount, '0');
  PellixProtocol::RemoteBusSummary bus;
  bus.name = "silent";
  bus.host = host;
  bus.transport = PellixProtocol::RemoteBusSummary::Transport::tcp;
  hostile->send(PellixMessage::AddRemoteBus{bus});
  ASSERT_TRUE(hostile->readCase<PellixMessage::Ok>());

  auto observer = harness.client("observer");
  std::optional<std::string> reason;
  ASSERT_TRUE(eventually([&] {
    if (!observer->send(PellixMessage::ListBusStatus{})) return true;
    auto list = observer->readCase<PellixMessage::BusStatusList>(10s);
    if (!list) return true;  // unanswered: the check below fails
    for (const auto& row : list->rows)
      if (row.name == "silent" && row.reachability == PellixProtocol::BusReachability::unreachable) reason = row.unreachable;
    return reason.has_value();
  }));
  ASSERT_TRUE(reason) << "the status list went unanswered";
  EXPECT_FALSE(observer->closed());
  EXPECT_LE(reason->size(), maxWireCount);
  EXPECT_TRUE(reason->starts_with("No response from 0000")) << reason->substr(0, 40);
  EXPECT_TRUE(reason->ends_with("0-0"));
  EXPECT_NE(reason->find("\u2026"), std::string::npos);
  expectWellBehavedClientsServed(harness, "a long host that never answers");
}

TEST(ServerListBounds, ReasonsLongerThanABusIsCountedForAreShortenedInTheStatusList) {
  // Trials of hosts that fail with reasons of their own, each far longer than the room a bus
  // with a short host is counted with: together they would take the status list past what a
  // client may be sent.
  const std::string failure(60000, 'x');
  auto configuration = quietConfiguration();
  configuration.remoteChannelFactory = [failure](const CannelloniConfig&, double) -> std::shared_ptr<CANCore::CANChannel> {
    throw CANCore::CANException(CANError::notSupported(failure));
  };
  ServerHarness harness(std::move(configuration));
  auto& broker = *harness.broker;
  constexpr std::size_t buses = 80;
  const CannelloniConfig host{"127.0.0.1", 20000, CannelloniTransport::tcp, 0};
  for (std::size_t i = 0; i < buses; ++i)
    ASSERT_TRUE(broker.wait(broker.addRemoteBus(RemoteBusConfig("far" + std::to_string(i), host))));
  ASSERT_TRUE(eventually([&] {
    std::size_t unreachable = 0;
    for (const auto& row : broker.wait(broker.snapshot()))
      if (row.reachability.reason() && row.reachability.reason()->size() > failure.size()) ++unreachable;
    return unreachable == buses;
  }));

  auto observer = harness.client("observer");
  ASSERT_TRUE(observer->send(PellixMessage::ListBusStatus{}));
  const auto list = observer->readCase<PellixMessage::BusStatusList>(10s);
  ASSERT_TRUE(list) << "the status list went unanswered (closed: " << observer->closed() << ")";
  const std::size_t allowance = reasonAllowance(BusKind::remote, host.host.size());
  std::size_t shortened = 0;
  for (const auto& row : list->rows) {
    if (!row.unreachable || row.handle < Broker::remoteHandleBase || row.handle >= Broker::virtualHandleBase) continue;
    SCOPED_TRACE(row.name);
    EXPECT_LE(row.unreachable->size(), allowance);
    EXPECT_TRUE(row.unreachable->starts_with("Not supported: xxx")) << row.unreachable->substr(0, 40);
    EXPECT_NE(row.unreachable->find("\u2026"), std::string::npos);
    ++shortened;
  }
  EXPECT_EQ(shortened, buses);
  expectWellBehavedClientsServed(harness, "long reasons of failed trials");
}

TEST(ServerListBounds, TheLinkLossNoticeOfALongHostReachesItsSubscribersShortened) {
  std::vector<std::shared_ptr<BrokerFakes::LosingChannel>> opened;
  std::mutex openedMutex;
  auto configuration = quietConfiguration();
  configuration.remoteChannelFactory = [&](const CannelloniConfig&, double timeout) -> std::shared_ptr<CANCore::CANChannel> {
    if (timeout == 3.0) return std::make_shared<BrokerFakes::FakeChannel>();  // the trial answers
    auto channel = std::make_shared<BrokerFakes::LosingChannel>();
    std::lock_guard lock(openedMutex);
    opened.push_back(channel);
    return channel;
  };
  ServerHarness harness(std::move(configuration));
  const std::string host = boundsText(0, maxWireCount, '0');
  auto info = harness.broker->wait(
      harness.broker->addRemoteBus(RemoteBusConfig("far", CannelloniConfig{host, 20000, CannelloniTransport::tcp, 0})));
  ASSERT_TRUE(info);
  // Reachable once the trial has answered, and then open to clients.
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : harness.broker->wait(harness.broker->snapshot()))
      if (row.name == "far" && row.reachability.isReachable()) return true;
    return false;
  }));
  auto subscriber = harness.client("subscriber");
  ASSERT_TRUE(ServerHarness::openAndStart(*subscriber, info->handle));
  std::shared_ptr<BrokerFakes::LosingChannel> channel;
  {
    std::lock_guard lock(openedMutex);
    ASSERT_FALSE(opened.empty());
    channel = opened.back();
  }
  channel->endStream();
  const auto notice = subscriber->readUntil(
      [](const PellixMessage& m) {
        const auto* event = m.get_if<PellixMessage::Event>();
        const auto* status = event ? std::get_if<CANCore::CANStatusEvent>(&event->event) : nullptr;
        return status && status->notice.has_value();
      },
      10s);
  ASSERT_TRUE(notice) << "no link-loss notice (closed: " << subscriber->closed() << ")";
  const auto& text = *std::get<CANCore::CANStatusEvent>(notice->get_if<PellixMessage::Event>()->event).notice;
  EXPECT_LE(text.size(), maxWireCount);
  EXPECT_TRUE(text.starts_with("Lost the connection to 0000")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("0-0:20000 (peer closed the connection) \u2014 reconnecting")) << text.substr(text.size() - 80);
  EXPECT_FALSE(subscriber->closed());
  expectWellBehavedClientsServed(harness, "a link loss of a long host");
}

// --- A reply too large ------------------------------------------------------------------------------

TEST(ServerListBounds, AReplyTooLargeToSendIsExplainedBeforeTheConnectionCloses) {
  // Adapters are never refused: drivers whose names fill the wire make the status list too long.
  auto monitor = std::make_shared<BrokerFakes::FakeMonitor>();
  std::vector<CANCore::CANDeviceInfo> adapters;
  for (std::uint64_t i = 0; i < 70; ++i) adapters.push_back(BrokerFakes::adapterInfo(boundsText(i), 0x100 + i));
  monitor->attachedAtStart(adapters);
  auto configuration = quietConfiguration();
  configuration.monitorFactory = [monitor] { return monitor; };
  configuration.autoMonitorPhysical = false;
  ServerHarness harness(std::move(configuration));
  ASSERT_TRUE(eventually([&] { return harness.broker->wait(harness.broker->snapshot()).size() == adapters.size() + 1; }));

  auto asker = harness.client("asker");
  asker->send(PellixMessage::ListBusStatus{});
  std::vector<PellixMessage> before;
  ASSERT_TRUE(asker->waitForClose(10s, &before));
  ASSERT_EQ(before.size(), 1u);
  const auto* error = before.front().get_if<PellixMessage::Error>();
  ASSERT_NE(error, nullptr) << before.front().name();
  EXPECT_NE(error->error.description().find("the broker could not send busStatusList"), std::string::npos)
      << error->error.description();
  EXPECT_NE(error->error.description().find("more than a client may be sent"), std::string::npos);
  expectWellBehavedClientsServed(harness, "a reply too large", false);
}

// --- Room for what comes later ------------------------------------------------------------------

TEST(ServerListBounds, AWatcherReadingAFullFirstBurstLateIsNotCutOffByTheChangesThatFollowIt) {
  ServerHarness harness;
  auto hostile = harness.client("hostile");
  auto [added, refusal] = requestUntilRefused(
      *hostile, [](int i) { return PellixMessage::AddVirtualBus{boundsText(static_cast<std::size_t>(i))}; }, 200);
  expectListRefusal(refusal);
  // One leaves: the lists are full but for the one bus that another client adds and removes below.
  ASSERT_TRUE(hostile->send(PellixMessage::RemoveVirtualBus{boundsText(0)}));
  ASSERT_TRUE(hostile->readCase<PellixMessage::Ok>());

  // The watcher asks for the list of buses first and reads nothing until the other client's
  // twenty changes are answered. The list, far more than a socket holds, keeps the writer busy
  // from the moment the first of it arrives: the whole burst and every change after it then wait
  // in the outbox, as for a watcher that reads late, whatever the writer and the socket would
  // have taken of them. (A small receive buffer would not do that: on a Unix stream socket only
  // the sender's buffer bounds what is in flight.)
  auto watcher = harness.client("watcher");
  ASSERT_TRUE(watcher->send(PellixMessage::ListVirtualBuses{}));
  ASSERT_TRUE(eventually([&] {
    int waiting = 0;
    return ::ioctl(watcher->fd(), FIONREAD, &waiting) == 0 && waiting > 0;
  }));
  ASSERT_TRUE(watcher->send(PellixMessage::WatchDevices{}));
  // Its subscription, asked for after the watch, shows that the burst is queued.
  ASSERT_TRUE(watcher->send(PellixMessage::OpenChannel{vcan0, false}));
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : harness.broker->wait(harness.broker->snapshot()))
      if (row.handle == vcan0) return row.subscriberCount == 1;
    return false;
  }));
  auto changer = harness.client("changer");
  const std::string changed = boundsText(1000);
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(changer->send(PellixMessage::AddVirtualBus{changed}));
    ASSERT_TRUE(changer->readCase<PellixMessage::Ok>()) << "addition " << round;
    ASSERT_TRUE(changer->send(PellixMessage::RemoveVirtualBus{changed}));
    ASSERT_TRUE(changer->readCase<PellixMessage::Ok>()) << "removal " << round;
  }

  // Then it reads its list, every bus of its burst (vcan0 and the hostile client's), and the
  // twenty changes.
  const std::size_t burst = static_cast<std::size_t>(added);
  std::vector<CANCore::CANDeviceEvent> events;
  while (events.size() < burst + 20) {
    auto message = watcher->read(10s);
    if (!message) break;
    if (const auto* event = message->get_if<PellixMessage::DeviceEvent>()) events.push_back(event->event);
  }
  EXPECT_FALSE(watcher->closed()) << "cut off after " << (events.size() > burst ? events.size() - burst : 0)
                                  << " changes";
  ASSERT_EQ(events.size(), burst + 20);
  for (std::size_t i = 0; i < burst; ++i) {
    EXPECT_EQ(events[i].kind, CANCore::CANDeviceEvent::Kind::connected);
    EXPECT_TRUE(events[i].device.name != changed) << "the changed bus in the burst, at " << i;
  }
  for (std::size_t i = 0; i < 20; ++i) {
    const auto& event = events[burst + i];
    EXPECT_EQ(event.kind, i % 2 == 0 ? CANCore::CANDeviceEvent::Kind::connected : CANCore::CANDeviceEvent::Kind::disconnected);
    EXPECT_TRUE(event.device.name == changed) << "another bus changed, at " << i;
  }
}

/// `count` names of three characters each, none of them "vcan0".
std::vector<std::string> shortNames(std::size_t count) {
  static constexpr std::string_view alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; names.size() < count; ++i) {
    const std::size_t n = alphabet.size();
    names.push_back({alphabet[i / (n * n) % n], alphabet[i / n % n], alphabet[i % n]});
  }
  return names;
}

TEST(ServerListBounds, AdaptersThatArriveAfterClientsMadeAllTheBusesTheyMayAreListedToEveryone) {
  auto monitor = std::make_shared<BrokerFakes::FakeMonitor>();
  auto configuration = quietConfiguration();
  configuration.monitorFactory = [monitor] { return monitor; };
  configuration.autoMonitorPhysical = false;
  // Buses with short names, as many as a list carries: the lists end at their entries.
  for (auto& name : shortNames(maxWireCount - 1)) configuration.virtualBuses.push_back(std::move(name));
  ServerHarness harness(std::move(configuration));
  auto& broker = *harness.broker;
  const std::size_t made = broker.wait(broker.virtualBusNames()).size();
  EXPECT_LE(made, maxWireCount - BusListBudget::adapterReserve);
  // What was not made, no client adds either, and it is told why.
  auto hostile = harness.client("hostile");
  ASSERT_TRUE(hostile->send(PellixMessage::AddVirtualBus{"zzzz"}));
  const auto refusal = hostile->readCase<PellixMessage::Error>(10s);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->error.kind, CANError::Kind::notSupported);
  EXPECT_NE(refusal->error.description().find("as many buses as its lists can carry"), std::string::npos)
      << refusal->error.description();
  EXPECT_NE(refusal->error.description().find("remove a bus"), std::string::npos);

  // Then adapters arrive, as many as room is kept for.
  std::string last;
  for (std::uint64_t i = 0; i < BusListBudget::adapterReserve; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "pcan%04llx", static_cast<unsigned long long>(i));
    last = name;
    monitor->arrive(BrokerFakes::adapterInfo(last, 0x1000 + i));
  }
  ASSERT_TRUE(eventually([&] { return broker.wait(broker.diagnostics(last)).has_value(); }));
  expectWellBehavedClientsServed(harness, "adapters that came after the lists were full");
}

TEST(ServerListBounds, RefusalsSayWhatWouldHelp) {
  auto configuration = silentHostsConfiguration();
  // Remote buses with ordinary names and hosts, more than the lists carry.
  for (std::size_t i = 0; i < 2500; ++i)
    configuration.remoteBuses.emplace_back(
        RemoteBusConfig("bench" + std::to_string(i), CannelloniConfig{"127.0.0.1", 20000, CannelloniTransport::tcp, 0}));
  ServerHarness harness(std::move(configuration));
  auto& broker = *harness.broker;
  const auto made = broker.wait(broker.remoteBusNames()).size();
  EXPECT_GE(made, 1500u);
  EXPECT_LT(made, 2500u);
  auto client = harness.client("client");
  const auto refusalOf = [&](const PellixMessage& request) -> std::string {
    if (!client->send(request)) return "(not sent)";
    auto answer = client->readUntil([](const PellixMessage& m) { return m.is<PellixMessage::Ok>() || m.is<PellixMessage::Error>(); }, 10s);
    if (!answer) return "(no answer)";
    const auto* error = answer->get_if<PellixMessage::Error>();
    return error ? error->error.description() : "(ok)";
  };
  PellixProtocol::RemoteBusSummary ordinary;
  ordinary.name = "desk";
  ordinary.host = "127.0.0.1";
  ordinary.transport = PellixProtocol::RemoteBusSummary::Transport::tcp;
  // At the cap, a bus with the shortest texts would not fit either: only fewer buses help.
  for (const auto& text : {refusalOf(PellixMessage::AddRemoteBus{ordinary}), broker.wait(broker.setAsideRemoteBuses()).front().reason}) {
    SCOPED_TRACE(text);
    EXPECT_NE(text.find("too long to send to a client"), std::string::npos);
    EXPECT_NE(text.find("remove a bus to make room"), std::string::npos);
    EXPECT_EQ(text.find("shorter"), std::string::npos);
  }
  // With room for an ordinary bus, a long name is refused with the advice to shorten it.
  ASSERT_TRUE(broker.wait(broker.removeRemoteBus("bench0")));
  ordinary.name = boundsText(1);
  const std::string longName = refusalOf(PellixMessage::AddRemoteBus{ordinary});
  EXPECT_NE(longName.find("shorter names and hosts"), std::string::npos) << longName;
  ordinary.name = "desk";
  EXPECT_EQ(refusalOf(PellixMessage::AddRemoteBus{ordinary}), "(ok)");
}

TEST(ServerListBounds, OrdinaryUseIsNeverRefused) {
  ServerHarness harness(silentHostsConfiguration());
  auto& broker = *harness.broker;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(broker.wait(broker.addVirtualBus(""))) << i;
  for (int i = 0; i < 50; ++i) {
    const CannelloniConfig host{"10.0.0." + std::to_string(i + 1), 20000, CannelloniTransport::udp, 20000 + i};
    ASSERT_TRUE(broker.wait(broker.addRemoteBus(RemoteBusConfig("", host)))) << i;
  }
  expectWellBehavedClientsServed(harness, "ordinary use");
}

// --- Names chosen for new buses --------------------------------------------------------------------

TEST(BrokerChosenNames, AnUnnamedVirtualBusTakesTheFirstFreeVcanN) {
  ServerHarness harness(silentHostsConfiguration());
  auto& broker = *harness.broker;
  const auto addUnnamed = [&] {
    auto info = broker.wait(broker.addVirtualBus(""));
    return info ? info->name : std::string("(none)");
  };
  const auto add = [&](const std::string& name) { return broker.wait(broker.addVirtualBus(name)).has_value(); };
  const auto remove = [&](const std::string& name) { return broker.wait(broker.removeVirtualBus(name)); };
  const CannelloniConfig far{"127.0.0.1", 20000, CannelloniTransport::tcp, 0};

  EXPECT_EQ(addUnnamed(), "vcan1");
  EXPECT_EQ(addUnnamed(), "vcan2");
  ASSERT_TRUE(add("vcan3"));  // taken by name
  EXPECT_EQ(addUnnamed(), "vcan4");
  ASSERT_TRUE(remove("vcan1"));  // a gap below
  EXPECT_EQ(addUnnamed(), "vcan1");
  EXPECT_EQ(addUnnamed(), "vcan5");
  ASSERT_TRUE(add("vcan07"));  // not how the name of 7 is written: it takes nothing
  ASSERT_TRUE(add("vcan6x"));
  EXPECT_EQ(addUnnamed(), "vcan6");
  EXPECT_EQ(addUnnamed(), "vcan7");
  // Names are shared by every kind of bus: a remote bus's name is taken too, and is given back
  // when it is renamed or removed.
  ASSERT_TRUE(broker.wait(broker.addRemoteBus(RemoteBusConfig("vcan8", far))));
  ASSERT_TRUE(broker.wait(broker.addRemoteBus(RemoteBusConfig("vcan9", far))));
  EXPECT_EQ(addUnnamed(), "vcan10");
  ASSERT_TRUE(broker.wait(broker.updateRemoteBus("vcan8", RemoteBusConfig("lab", far))));
  EXPECT_EQ(addUnnamed(), "vcan8");
  ASSERT_TRUE(broker.wait(broker.removeRemoteBus("vcan9")));
  ASSERT_TRUE(remove("vcan0"));
  ASSERT_TRUE(remove("vcan2"));
  EXPECT_EQ(addUnnamed(), "vcan0");
  EXPECT_EQ(addUnnamed(), "vcan2");
  EXPECT_EQ(addUnnamed(), "vcan9");
  EXPECT_EQ(addUnnamed(), "vcan11");
  // A chosen name is taken like any other.
  EXPECT_FALSE(add("vcan11"));
  EXPECT_EQ(broker.wait(broker.remoteBusNames()), (std::vector<std::string>{"lab"}));
}

}  // namespace
}  // namespace PellixBroker::ServerTesting
