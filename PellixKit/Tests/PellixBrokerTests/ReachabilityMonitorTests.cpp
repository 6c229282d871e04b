// The reachability monitor on its own, against a bus table of the test's making: what it learns
// reaches the table only as visibility announcements, and a bus it forgets starts afresh.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "Concurrency/Clock.h"
#include "Concurrency/Runtime.h"
#include "FakeChannel.h"
#include "PellixBroker/ReachabilityMonitor.h"
#include "TestSupport/Polling.h"

namespace PellixBroker::testing {
namespace {

using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;
using BrokerFakes::FakeChannelFactory;
using PellixTesting::eventually;

/// Remote buses in a map; announcements recorded as "+name" / "-name".
class TableOfBuses final : public ReachabilityMonitor::BusTable {
 public:
  std::vector<SharedBusPtr> remoteBuses() const override {
    std::vector<SharedBusPtr> list;
    for (const auto& [handle, bus] : buses) list.push_back(bus);
    return list;
  }
  SharedBusPtr tableBus(std::uint64_t handle) const override {
    auto it = buses.find(handle);
    return it == buses.end() ? nullptr : it->second;
  }
  void announceVisibility(const CANCore::CANDeviceInfo& info, bool visible) override {
    std::lock_guard lock(mutex);
    announced.push_back((visible ? "+" : "-") + info.name);
  }
  std::int64_t rateFor(const std::string&) const override { return 500000; }
  std::weak_ptr<void> lifetime() const override { return owner; }

  std::vector<std::string> announcements() const {
    std::lock_guard lock(mutex);
    return announced;
  }

  std::map<std::uint64_t, SharedBusPtr> buses;  ///< touched on the strand once the monitor runs
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  mutable std::mutex mutex;
  std::vector<std::string> announced;
};

class ReachabilityMonitorAlone : public ::testing::Test {
 protected:
  ~ReachabilityMonitorAlone() override { runtime.stop(); }

  /// Runs `step` on the strand and waits for it.
  template <class F>
  auto onStrand(F step) {
    std::packaged_task<decltype(step())()> task(std::move(step));
    auto result = task.get_future();
    asio::post(strand, [&task] { task(); });
    return result.get();
  }

  static SharedBusPtr tcpBus(std::uint64_t handle, std::string name) {
    CANCore::CANDeviceInfo info;
    info.name = std::move(name);
    info.handle = handle;
    return std::make_shared<SharedBus>(info, BusKind::remote,
                                       CannelloniConfig{"10.0.0.5", 20000, CannelloniTransport::tcp, 0}, nullptr, 0);
  }

  Concurrency::Runtime runtime{2};
  Concurrency::Strand strand = asio::make_strand(runtime.executor());
  Concurrency::ManualClock clock;
  FakeChannelFactory trials;
  TableOfBuses table;
  ReachabilityMonitor monitor{table, ReachabilityMonitor::Settings{
                                         strand,
                                         [this](const CannelloniConfig&, double) { return trials.make({}); },
                                         {},
                                         30.0,
                                         5.0,
                                         &clock,
                                         &clock}};
};

TEST_F(ReachabilityMonitorAlone, AnAnsweredTrialShowsTheBusAndAForgottenBusStartsUnknownAndHidden) {
  auto bus = tcpBus(7, "remote0");
  onStrand([&] {
    table.buses[7] = bus;
    monitor.kickProbe(*bus);
  });
  ASSERT_TRUE(eventually([&] { return table.announcements() == std::vector<std::string>{"+remote0"}; }));
  EXPECT_TRUE(onStrand([&] { return monitor.effectiveReachability(*bus).isReachable() && monitor.isVisible(*bus); }));

  // The same handle after the record left: nothing of the old bus's answer is left.
  auto again = tcpBus(7, "remote0");
  EXPECT_TRUE(onStrand([&] {
    table.buses.erase(7);
    monitor.stopTasks(7);
    (void)monitor.forget(7);
    table.buses[7] = again;
    return monitor.effectiveReachability(*again) == RemoteReachability::unknown() && !monitor.isVisible(*again);
  }));
}

}  // namespace
}  // namespace PellixBroker::testing
