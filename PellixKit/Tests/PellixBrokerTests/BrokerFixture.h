#pragma once
// A broker on its own runtime with scripted fakes around it, driven from the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Concurrency/Clock.h"
#include "Concurrency/Runtime.h"
#include "FakeChannel.h"
#include "FakeMonitor.h"
#include "FakeReachability.h"
#include "PellixBroker/Broker.h"
#include "RecordingEndpoint.h"
#include "TestSupport/Polling.h"

namespace PellixBroker::testing {

using BrokerFakes::FakeChannel;
using BrokerFakes::RecordingEndpoint;
using Call = BrokerFakes::FakeChannel::Call;
using Message = PellixProtocol::PellixMessage;
using namespace std::chrono_literals;

using PellixTesting::eventually;

/// Lets the channel factories run only while the fixture lives: a call that comes later is
/// refused, and closing waits for the calls under way.
class FactoryGate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
  }
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int inside_ = 0;
};

/// One factory call inside the gate; throws `disconnected` once the gate is closed.
class FactoryCall {
 public:
  explicit FactoryCall(FactoryGate& gate) : gate_(gate) {
    if (!gate_.enter()) throw CANCore::CANException(CANCore::CANError::disconnected());
  }
  ~FactoryCall() { gate_.leave(); }
  FactoryCall(const FactoryCall&) = delete;
  FactoryCall& operator=(const FactoryCall&) = delete;

 private:
  FactoryGate& gate_;
};

class BrokerFixture : public ::testing::Test {
 protected:
  BrokerFixture() {
    config.virtualBuses = {};
    config.channelFactory = [this, gate = factoryGate](const CANCore::CANDeviceInfo& info) {
      FactoryCall call(*gate);
      return channels.make(info);
    };
    config.remoteChannelFactory = [this, gate = factoryGate](const PellixCannelloni::CannelloniConfig& connection,
                                                             double timeout) {
      FactoryCall call(*gate);
      CANCore::CANDeviceInfo info;
      info.name = connection.host;
      // Reachability trial opens (3 s connect time-out) get channels of their own, so a test
      // that looks at a bus's channels never picks up a probe's.
      if (timeout == 3.0) return trialChannels.make(info);
      {
        std::lock_guard lock(recordMutex);
        remoteTimeouts.push_back(timeout);
      }
      return remoteChannels.make(info);
    };
    config.monitorFactory = [this] { return monitor; };
    config.clock = &clock;
    config.log = [this](const std::string& line) {
      std::lock_guard lock(recordMutex);
      logLines.push_back(line);
    };
    config.onBitrateChange = [this](const std::string& name, std::int64_t rate) {
      std::lock_guard lock(recordMutex);
      bitrateChanges.emplace_back(name, rate);
    };
    config.onModeChange = [this](const std::string& name, CANCore::CANMode mode) {
      std::lock_guard lock(recordMutex);
      modeChanges.emplace_back(name, mode);
    };
    config.onRemoteBusesChange = [this](const std::vector<StoredRemoteBus>& list) {
      std::lock_guard lock(recordMutex);
      storedReports.push_back(list);
    };
    // Reachability collaborators that never touch the network; the sweep sleeps on a clock of
    // its own so that reconnect tests see only their own sleeps.
    config.remote = reach.collaborators();
    config.sweepClock = &sweepClock;
  }

  ~BrokerFixture() override {
    // Channels are made off the broker's strand, and the broker's stop does not wait for a make
    // that is still queued there: from now on the factories refuse, and the ones under way end
    // before anything they use goes away. Every channel ever made is then let go.
    factoryGate->close();
    for (const auto& channel : channels.channels()) channel->releaseAll();
    for (const auto& channel : remoteChannels.channels()) channel->releaseAll();
    for (const auto& channel : trialChannels.channels()) channel->releaseAll();
    if (broker) broker->wait(broker->stop());
    broker.reset();
    runtime.stop();
  }

  std::shared_ptr<Broker> build() {
    if (!broker) broker = Broker::make(config, runtime.executor());
    return broker;
  }

  std::shared_ptr<Broker> startBroker() {
    build();
    broker->wait(broker->start());
    return broker;
  }

  /// An adapter that arrives through the monitor; waits until the broker lists it.
  CANCore::CANDeviceInfo plugIn(const std::string& name, std::uint64_t handle) {
    auto info = BrokerFakes::adapterInfo(name, handle);
    monitor->arrive(info);
    EXPECT_TRUE(eventually([&] { return hasBus(name); }));
    return info;
  }

  bool hasBus(const std::string& name) {
    for (const auto& row : broker->wait(broker->snapshot()))
      if (row.name == name) return true;
    return false;
  }

  std::optional<Broker::BusInfo> row(const std::string& name) {
    for (const auto& r : broker->wait(broker->snapshot()))
      if (r.name == name) return r;
    return std::nullopt;
  }

  bool isOnBus(const std::string& name) {
    auto r = row(name);
    return r && r->onBus;
  }

  std::shared_ptr<RecordingEndpoint> openedClient(std::uint64_t handle, std::string name = "client", bool echoes = false,
                                                  std::optional<PellixProtocol::ProtocolVersion> version =
                                                      PellixProtocol::PellixConstants::protocolVersion) {
    auto endpoint = RecordingEndpoint::make(std::move(name), version);
    broker->wait(broker->openChannel(handle, endpoint, echoes));
    return endpoint;
  }

  std::vector<std::pair<std::string, std::int64_t>> recordedBitrates() {
    std::lock_guard lock(recordMutex);
    return bitrateChanges;
  }
  std::vector<std::pair<std::string, CANCore::CANMode>> recordedModes() {
    std::lock_guard lock(recordMutex);
    return modeChanges;
  }
  /// The configurations of every list the host was told to store.
  std::vector<std::vector<RemoteBusConfig>> recordedRemoteReports() {
    std::lock_guard lock(recordMutex);
    std::vector<std::vector<RemoteBusConfig>> reports;
    for (const auto& list : storedReports) {
      auto& configs = reports.emplace_back();
      for (const auto& entry : list) configs.push_back(entry.config);
    }
    return reports;
  }
  std::vector<std::vector<StoredRemoteBus>> recordedStoredLists() {
    std::lock_guard lock(recordMutex);
    return storedReports;
  }
  std::vector<std::string> recordedLog() {
    std::lock_guard lock(recordMutex);
    return logLines;
  }

  // First: the factories hold it, and it outlives everything they touch.
  std::shared_ptr<FactoryGate> factoryGate = std::make_shared<FactoryGate>();
  Concurrency::ManualClock clock{1'000'000'000ULL, 1.75e9};
  Concurrency::ManualClock sweepClock;
  BrokerFakes::FakeReachability reach;
  Concurrency::Runtime runtime{3, "brk.test"};
  BrokerFakes::FakeChannelFactory channels;
  BrokerFakes::FakeChannelFactory remoteChannels;
  BrokerFakes::FakeChannelFactory trialChannels;
  std::shared_ptr<BrokerFakes::FakeMonitor> monitor = std::make_shared<BrokerFakes::FakeMonitor>();
  BrokerConfiguration config;
  std::shared_ptr<Broker> broker;

  std::mutex recordMutex;
  std::vector<std::pair<std::string, std::int64_t>> bitrateChanges;
  std::vector<std::pair<std::string, CANCore::CANMode>> modeChanges;
  std::vector<std::vector<StoredRemoteBus>> storedReports;
  std::vector<std::string> logLines;
  std::vector<double> remoteTimeouts;
};

inline CANCore::CANFrame frame(std::uint32_t id, std::vector<std::uint8_t> data = {1, 2}, bool extended = false) {
  CANCore::CANFrame f;
  f.id = id;
  f.isExtended = extended;
  f.data = CANCore::CANPayload(data);
  return f;
}

/// The frames among recorded messages, in order.
inline std::vector<CANCore::CANFrame> framesOf(const std::vector<Message>& messages) {
  std::vector<CANCore::CANFrame> frames;
  for (const auto& m : messages)
    if (const auto* e = m.get_if<Message::Event>())
      if (const auto* f = std::get_if<CANCore::CANFrame>(&e->event)) frames.push_back(*f);
  return frames;
}

inline std::vector<CANCore::CANStatusEvent> statusesOf(const std::vector<Message>& messages) {
  std::vector<CANCore::CANStatusEvent> statuses;
  for (const auto& m : messages)
    if (const auto* e = m.get_if<Message::Event>())
      if (const auto* s = std::get_if<CANCore::CANStatusEvent>(&e->event)) statuses.push_back(*s);
  return statuses;
}

inline bool hasOk(const std::vector<Message>& messages) {
  for (const auto& m : messages)
    if (m.is<Message::Ok>()) return true;
  return false;
}

inline std::optional<CANCore::CANError> firstError(const std::vector<Message>& messages) {
  for (const auto& m : messages)
    if (const auto* e = m.get_if<Message::Error>()) return e->error;
  return std::nullopt;
}

}  // namespace PellixBroker::testing
