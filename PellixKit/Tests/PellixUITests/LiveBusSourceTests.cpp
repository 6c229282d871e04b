// The live source against a scripted broker on a real socket, and end to end against a real
// `pellixctl serve` with the catalog and the list model on top.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QTest>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>

#include "FakeBroker.h"
#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusListModel.h"
#include "PellixUI/LiveBusSource.h"
#include "TestApp.h"
#include "TestSupport/ToolProcess.h"

using namespace PellixUI;
using namespace std::chrono_literals;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;
using PellixTesting::TempDir;

namespace {

/// Runs one refresh and waits for its answer (the deadline only guards against a hang).
BusEnrichment refreshOnce(LiveBusSource& source) {
  auto promise = std::make_shared<std::promise<BusEnrichment>>();
  auto future = promise->get_future();
  source.refresh([promise](BusEnrichment result) { promise->set_value(std::move(result)); });
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "refresh did not complete";
    return {};
  }
  return future.get();
}

int hellos(const FakeBroker& broker) {
  int n = 0;
  for (const auto& m : broker.received()) n += m.is<PellixMessage::Hello>() ? 1 : 0;
  return n;
}

PellixProtocol::BusStatus statusRow() {
  PellixProtocol::BusStatus row;
  row.handle = 5;
  row.name = "vcan0";
  row.onBus = true;
  return row;
}

// Answers like a broker with one virtual bus and a remote list that repeats a name.
void answer(FakeClient& client, const PellixMessage& m) {
  if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
  if (m.is<PellixMessage::ListBusStatus>()) client.send(PellixMessage::BusStatusList{{statusRow()}});
  if (m.is<PellixMessage::ListBusHealth>())
    client.send(PellixMessage::BusHealthList{{{5, "vcan0", {PellixProtocol::BusHealth::Severity::info, "fine"}}}});
  if (m.is<PellixMessage::ListVirtualBuses>()) client.send(PellixMessage::VirtualBusList{{"vcan0"}});
  if (m.is<PellixMessage::ListRemoteBuses>()) {
    PellixProtocol::RemoteBusSummary a;
    a.name = "r1";
    a.host = "10.0.0.1";
    auto b = a;
    b.host = "10.0.0.2";
    client.send(PellixMessage::RemoteBusList{{a, b}});
  }
}

TEST(LiveBusSource, RefreshConnectsOnceAndReusesTheConnection) {
  FakeBroker broker(answer);
  LiveBusSource source(broker.path());
  EXPECT_FALSE(source.discoveryFailure());
  const auto first = refreshOnce(source);
  EXPECT_EQ(first.status, std::vector{statusRow()});
  ASSERT_EQ(first.health.size(), 1u);
  EXPECT_EQ(first.virtualNames, std::set<std::string>{"vcan0"});
  EXPECT_EQ(first.remoteNames, std::set<std::string>{"r1"});
  EXPECT_TRUE(source.controlIsConnected());
  EXPECT_EQ(refreshOnce(source), first);
  EXPECT_EQ(hellos(broker), 1);

  // A new device stream closes the administration connection; the next refresh makes another.
  source.deviceEvents();
  EXPECT_FALSE(source.controlIsConnected());
  EXPECT_EQ(refreshOnce(source), first);
  EXPECT_TRUE(source.controlIsConnected());
  EXPECT_TRUE(broker.waitUntil([](const auto& received) {
    int n = 0;
    for (const auto& m : received) n += m.template is<PellixMessage::Hello>() ? 1 : 0;
    return n == 3;  // two controls and the monitor
  }));
  source.stop();
  source.stop();
  EXPECT_FALSE(source.controlIsConnected());
}

TEST(LiveBusSource, WithoutABrokerARefreshIsEmptyAndTheNextTriesAgain) {
  TempDir dir;
  const std::string path = dir / "late.sock";
  LiveBusSource source(path);
  EXPECT_EQ(refreshOnce(source), BusEnrichment{});
  EXPECT_FALSE(source.controlIsConnected());
  FakeBroker broker(answer, path);
  EXPECT_EQ(refreshOnce(source).virtualNames, std::set<std::string>{"vcan0"});
  EXPECT_TRUE(source.controlIsConnected());
}

// A device stream started while a refresh is still connecting closes that connection: the
// refresh gives the empty answer, and the control it was connecting is never taken for a
// connected one; the next refresh connects anew and gets the broker's answers.
TEST(LiveBusSource, ANewDeviceStreamDuringAConnectLeavesNoControlMarkedConnected) {
  std::atomic<int> hellosSeen{0};
  std::promise<void> gate;
  auto gateOpen = gate.get_future().share();
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>() && hellosSeen.fetch_add(1) == 0) {
      gateOpen.wait();  // holds the first hello's answer
      FakeBroker::answerHello(client);
      return;
    }
    answer(client, m);
  });
  LiveBusSource source(broker.path());
  auto promise = std::make_shared<std::promise<BusEnrichment>>();
  auto pending = promise->get_future();
  source.refresh([promise](BusEnrichment result) { promise->set_value(std::move(result)); });
  ASSERT_TRUE(broker.waitUntil([](const auto& received) { return !received.empty(); }));
  source.deviceEvents();
  gate.set_value();
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pending.get(), BusEnrichment{});
  EXPECT_FALSE(source.controlIsConnected());
  EXPECT_EQ(refreshOnce(source).status, std::vector{statusRow()});
  EXPECT_TRUE(source.controlIsConnected());
}

TEST(LiveBusSource, DiscoveryFailureAndInstallationFollowTheDesktopEntry) {
  PellixUITesting::testApp();
  TempDir dir;
  std::filesystem::create_directories(dir / "data/applications");
  PellixClient::LaunchEnvironment environment;
  environment.variable = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME" || name == "XDG_DATA_DIRS") return dir / "data";
    if (name == "HOME") return dir.path();
    return std::nullopt;
  };
  environment.uid = ::geteuid();
  environment.refuseRoot = false;
  PellixClient::AppLauncher::setEnvironmentForTesting(environment);

  LiveBusSource source(dir / "nobody.sock", environment);
  EXPECT_FALSE(source.pellixIsInstalled());
  auto events = source.deviceEvents();
  EXPECT_TRUE(QTest::qWaitFor([&] { return source.discoveryFailure().has_value(); }, 20000));
  EXPECT_EQ(source.discoveryFailure()->kind, CANCore::CANError::Kind::notSupported);
  EXPECT_FALSE(events->isFinished());

  {
    std::ofstream entry(dir / "data/applications/com.larkmoor.Pellix.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Pellix\nExec=/bin/true\n";
  }
  ::chmod((dir / "data/applications/com.larkmoor.Pellix.desktop").c_str(), 0644);
  EXPECT_TRUE(source.pellixIsInstalled());
  source.stop();
  EXPECT_FALSE(source.discoveryFailure());
  PellixClient::AppLauncher::setEnvironmentForTesting(std::nullopt);
}

// The real broker: a virtual bus added with pellixctl appears in the model, and leaves it when
// it is removed. When the broker goes, the live source's stream ends and the catalog says the
// broker isn't running; when a new broker is up, a retry lists its buses again.
TEST(LiveBusSourceEndToEnd, VirtualBusesComeAndGoThroughTheModel) {
  PellixUITesting::testApp();
  TempDir dir;
  for (const char* sub : {"runtime", "data", "home"}) std::filesystem::create_directories(dir / sub);
  const PellixTesting::Environment env{{"PELLIX_SOCKET", dir / "pellix.sock"},
                                       {"XDG_RUNTIME_DIR", dir / "runtime"},
                                       {"XDG_DATA_HOME", dir / "data"},
                                       {"XDG_DATA_DIRS", dir / "data"},
                                       {"HOME", dir / "home"}};
  const std::string tool = PELLIXCTL_PATH;
  std::optional<PellixTesting::ToolProcess> serve;
  serve.emplace(tool, std::vector<std::string>{"serve"}, env);
  ASSERT_TRUE(serve->waitForErr("\n")) << serve->err();

  {
    BusCatalog catalog(std::make_shared<LiveBusSource>(dir / "pellix.sock"), 50ms);
    BusListModel model(catalog);
    catalog.start();
    catalog.beginLiveUpdates();
    auto row = [&](const std::string& name) -> int {
      for (int i = 0; i < model.rowCount(); ++i)
        if (model.data(model.index(i), BusListModel::NameRole).toString().toStdString() == name) return i;
      return -1;
    };
    auto listedAsVirtual = [&](const std::string& name) {
      const int r = row(name);
      return r >= 0 &&
             model.data(model.index(r), BusListModel::KindRole).toInt() == static_cast<int>(BusKind::virtualBus);
    };

    ASSERT_EQ(PellixTesting::runTool(tool, {"vbus", "add", "uitest7"}, env).status, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedAsVirtual("uitest7"); }, 30000));
    EXPECT_FALSE(catalog.discoveryError());

    ASSERT_EQ(PellixTesting::runTool(tool, {"vbus", "rm", "uitest7"}, env).status, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return row("uitest7") < 0; }, 30000));
    ASSERT_GE(row("vcan0"), 0);

    // The broker goes.
    serve->kill(SIGTERM);
    EXPECT_EQ(serve->wait(30s), 0);
    serve.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !catalog.isRunning(); }, 30000));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_EQ(catalog.discoveryError(), "Pellix isn\u2019t running.");
    EXPECT_FALSE(catalog.isPolling());

    // A new broker comes up; a retry finds it and its buses, and polling resumes.
    serve.emplace(tool, std::vector<std::string>{"serve"}, env);
    ASSERT_TRUE(serve->waitForErr("\n")) << serve->err();
    catalog.retry();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedAsVirtual("vcan0"); }, 30000));
    EXPECT_TRUE(catalog.isRunning());
    EXPECT_TRUE(catalog.isPolling());
    EXPECT_FALSE(catalog.discoveryError());
    ASSERT_EQ(PellixTesting::runTool(tool, {"vbus", "add", "uitest8"}, env).status, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return listedAsVirtual("uitest8"); }, 30000));
    catalog.stop();
  }
  serve->kill(SIGTERM);
  EXPECT_EQ(serve->wait(30s), 0);
}

}  // namespace
