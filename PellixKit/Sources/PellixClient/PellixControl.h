#pragma once
// The broker's administration requests, over a connection of its own.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PellixClient/PellixClientConnection.h"
#include "PellixProtocol/Payloads.h"

namespace PellixClient {

/// Connect once, make any number of requests (from any thread; requests of one kind are
/// answered in order), close. Every request blocks until the broker answers or the connection
/// ends; on a facade that is not connected (or no longer) it returns at once: false, or an empty
/// list. The `...Outcome` forms tell a broker's answer (a value) from the end of the connection
/// (nothing). The destructor closes.
class PellixControl {
 public:
  PellixControl(std::string path, bool autoLaunch);
  ~PellixControl();
  PellixControl(const PellixControl&) = delete;
  PellixControl& operator=(const PellixControl&) = delete;

  /// Throws CANCore::CANException as PellixClientConnection::connect does.
  void connect();

  bool addVirtualBus(const std::string& name);  ///< an empty name lets the broker choose
  bool removeVirtualBus(const std::string& name);
  std::vector<std::string> listVirtualBuses();
  bool addRemoteBus(const PellixProtocol::RemoteBusSummary& bus);
  bool removeRemoteBus(const std::string& name);
  std::vector<PellixProtocol::RemoteBusSummary> listRemoteBuses();
  std::vector<PellixProtocol::BusStatus> listBusStatus();
  std::vector<PellixProtocol::BusHealthEntry> listBusHealth();

  std::optional<bool> addVirtualBusOutcome(const std::string& name);
  std::optional<bool> removeVirtualBusOutcome(const std::string& name);
  std::optional<std::vector<std::string>> listVirtualBusesOutcome();
  std::optional<bool> addRemoteBusOutcome(const PellixProtocol::RemoteBusSummary& bus);
  std::optional<bool> removeRemoteBusOutcome(const std::string& name);
  std::optional<std::vector<PellixProtocol::RemoteBusSummary>> listRemoteBusesOutcome();
  std::optional<std::vector<PellixProtocol::BusStatus>> listBusStatusOutcome();
  std::optional<std::vector<PellixProtocol::BusHealthEntry>> listBusHealthOutcome();

  /// Closes the connection and waits for its thread to end.
  void close();

  PellixClientConnection& connection() { return *connection_; }

 private:
  std::shared_ptr<PellixClientConnection> connection_;
  const std::string path_;
  const bool autoLaunch_;
};

}  // namespace PellixClient
