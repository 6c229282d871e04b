#pragma once
// A broker service on fakes: a fake device monitor and channels, fake remote reachability, a
// settings file and a socket in a temporary folder, and time stepped by hand.

#include <cstdint>
#include <memory>
#include <string>

#include <QFile>
#include <QTemporaryDir>

#include "Concurrency/Clock.h"
#include "FakeChannel.h"
#include "FakeMonitor.h"
#include "FakeReachability.h"
#include "ManualScheduler.h"
#include "PellixApp/BrokerService.h"
#include "PellixBroker/BitrateScan.h"
#include "QtTestSupport.h"

namespace PellixAppTesting {

struct ServiceRig {
  PellixApp::BrokerService::Options options() {
    PellixApp::BrokerService::Options result;
    result.settings = PellixApp::AppSettings(folder.filePath(settingsFile));
    result.socketPath = folder.filePath(QStringLiteral("pellix.sock")).toStdString();
    result.broker.monitorFactory = [this] { return monitor; };
    result.broker.channelFactory = [this](const CANCore::CANDeviceInfo& info) { return channels.make(info); };
    result.broker.remoteChannelFactory = [this](const PellixCannelloni::CannelloniConfig&, double) {
      return remoteChannels.make(CANCore::CANDeviceInfo{});
    };
    result.broker.remote = reachability.collaborators();
    result.undrivableHints = [] { return std::vector<PellixBroker::DiscoveryHint>{}; };
    result.scheduler = scheduler.scheduler();
    if (useManualClock) result.broker.clock = &clock;
    channels.options.capabilities.modes = {CANCore::CANMode::normal, CANCore::CANMode::listenOnly};
    return result;
  }

  /// A service that has taken its first snapshot.
  std::unique_ptr<PellixApp::BrokerService> start() {
    auto service = std::make_unique<PellixApp::BrokerService>(options());
    EXPECT_TRUE(waitUntil([&] { return !service->buses().empty() || service->startupError(); }));
    return service;
  }

  /// Makes the settings file one that cannot be written, even by root: its folder, "blocker", is
  /// a file. Called before start().
  bool blockSettings() {
    settingsFile = QStringLiteral("blocker/Pellix.ini");
    QFile blocker(folder.filePath(QStringLiteral("blocker")));
    return blocker.open(QIODevice::WriteOnly);
  }
  /// Why settings blocked so cannot be kept: the file in the way is named.
  std::string blockedSettingsProblem() const {
    return "the file " + folder.filePath(QStringLiteral("blocker")).toStdString() + " is in the way (Not a directory)";
  }

  /// Polls until `condition` holds on a fresh snapshot.
  static bool refreshUntil(PellixApp::BrokerService& service, const std::function<bool()>& condition) {
    return waitUntil([&] {
      bool done = false;
      service.refresh([&] { done = true; });
      if (!waitUntil([&] { return done; })) return false;
      return condition();
    });
  }

  QTemporaryDir folder;
  /// The settings file, in `folder`.
  QString settingsFile = QStringLiteral("Pellix.conf");
  std::shared_ptr<BrokerFakes::FakeMonitor> monitor = std::make_shared<BrokerFakes::FakeMonitor>();
  BrokerFakes::FakeChannelFactory channels;
  BrokerFakes::FakeChannelFactory remoteChannels;
  BrokerFakes::FakeReachability reachability;
  ManualScheduler scheduler;
  /// The broker's clock (scan dwells, reconnect sleeps) is stepped by hand when set before start().
  bool useManualClock = false;
  Concurrency::ManualClock clock{1'000'000'000, 1'700'000'000};
};

/// One pass of a bit-rate scan, as the scan sheet shows it.
inline PellixBroker::BitrateScan::Attempt attempt(std::int64_t rate, std::uint64_t frames, std::int64_t errors = 0) {
  PellixBroker::BitrateScan::Attempt a(rate);
  a.framesDecoded = frames;
  a.receiveErrors = errors;
  return a;
}

}  // namespace PellixAppTesting
