#pragma once
// Everything a host hands the broker when it builds one: settings, callbacks and the outside
// world as factories and function values.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/Clock.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixBroker/RemoteCollaborators.h"
#include "PellixCannelloni/CannelloniConfig.h"

namespace PellixBroker {

/// Opens a new, not yet started channel for an adapter; throws `CANCore::CANException` (or any
/// other exception) when it cannot. Called on the broker's strand; must not block for long.
using ChannelFactory = std::function<std::shared_ptr<CANCore::CANChannel>(const CANCore::CANDeviceInfo&)>;
/// Builds a new, unconnected channel for a remote bus with a connect time-out in seconds.
using RemoteChannelFactory =
    std::function<std::shared_ptr<CANCore::CANChannel>(const PellixCannelloni::CannelloniConfig&, double)>;
/// Makes the device monitor at `Broker::start()`.
using MonitorFactory = std::function<std::shared_ptr<CANCore::CANMonitor>()>;

/// The standard collaborators a host gets when it leaves a factory empty.
struct BrokerDefaults {
  /// The driver registry's opener (`Rundle::openChannel`): the driver that serves the adapter's
  /// USB identity, or `notSupported("no driver for USB %04X:%04X")`; its errors pass unchanged.
  static ChannelFactory channelFactory();
  /// A new cannelloni channel per call.
  static RemoteChannelFactory remoteChannelFactory();
  /// A new merged monitor of every driver (`Rundle::AnyCANMonitor`) per call.
  static MonitorFactory monitorFactory();
  /// A monitor that reports no adapter and ends its stream when stopped (hosts and tests that
  /// want no adapters).
  static std::shared_ptr<CANCore::CANMonitor> emptyMonitor();
};

/// Construction values of a `Broker`. The field defaults are the values both hosts use
/// (`pellixctl serve` and the tray application): adapters monitored on arrival, one virtual
/// bus "vcan0", reconnects after 1 s doubling to 30 s, probes every 30 s and on demand no
/// sooner than 5 s after the last. An empty factory or collaborator means the standard one.
struct BrokerConfiguration {
  ChannelFactory channelFactory;
  RemoteChannelFactory remoteChannelFactory;
  MonitorFactory monitorFactory;
  /// Open an adapter for monitoring as soon as it arrives.
  bool autoMonitorPhysical = true;
  /// Virtual buses created by `start()`; a taken name is skipped.
  std::vector<std::string> virtualBuses{"vcan0"};
  /// The host's stored remote buses, made buses by `start()`. An entry the host could not read,
  /// whose ports are out of range, whose texts the wire cannot carry or whose name is taken is
  /// set aside instead (`Broker::setAsideRemoteBuses()`).
  std::vector<StoredRemoteBus> remoteBuses;
  /// Configured bit rate by device name; no entry: 500000 bit/s.
  std::map<std::string, std::int64_t> deviceBitsPerSecond;
  /// Told each bit-rate change (also a revert); runs on the broker's strand, must not block.
  std::function<void(const std::string& deviceName, std::int64_t bitsPerSecond)> onBitrateChange;
  /// Configured mode by device name; no entry: normal.
  std::map<std::string, CANCore::CANMode> deviceModes;
  /// Told each mode change (also a revert); runs on the broker's strand, must not block.
  std::function<void(const std::string& deviceName, CANCore::CANMode mode)> onModeChange;
  /// Told the whole list to store after every change: the remote buses ordered by name, then
  /// the entries set aside, each with its stored text. Runs on the broker's strand.
  std::function<void(const std::vector<StoredRemoteBus>&)> onRemoteBusesChange;
  double baseReconnectDelay = 1.0;  ///< seconds; finite, not negative
  double maxReconnectDelay = 30.0;  ///< seconds; finite, not negative
  double probeInterval = 30.0;      ///< seconds between reachability sweeps
  double probeFloor = 5.0;          ///< shortest time between two on-demand probes of one bus
  /// Host probe, idle-peer listener, route diagnosis and network-path changes.
  RemoteCollaborators remote;
  /// Where the two link messages ("<bus> link lost: <reason>", "<bus> link restored after
  /// <n> ms") go; empty: syslog with ident "com.larkmoor.Pellix".
  std::function<void(const std::string& line)> log;
  /// Monotonic and wall time and the reconnect sleeps; tests pass a `Concurrency::ManualClock`.
  /// Must outlive the broker.
  Concurrency::Clock* clock = &Concurrency::Clock::system();
  /// The clock the reachability sweep sleeps on; null: `clock`. Lets a test drive the
  /// reconnect delays and the sweep separately. Must outlive the broker.
  Concurrency::Clock* sweepClock = nullptr;
};

}  // namespace PellixBroker
