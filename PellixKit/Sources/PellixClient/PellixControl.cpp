/*
 * Turns each administration call into one blocking request on a connection this object creates for
 * itself. The work is layered: the `...Outcome` methods pack their arguments into a message or
 * pick a list request, and the plain methods call them and flatten a missing answer into false or
 * an empty list. connect() has to succeed before a request can reach the broker, and the
 * destructor ends the connection through close().
 */
#include "PellixClient/PellixControl.h"

namespace PellixClient {

using PellixProtocol::PellixMessage;

PellixControl::PellixControl(std::string path, bool autoLaunch)
    : connection_(PellixClientConnection::make()), path_(std::move(path)), autoLaunch_(autoLaunch) {}

// Also runs after an explicit close(), so close() has to stay repeatable.
PellixControl::~PellixControl() { close(); }

void PellixControl::connect() { connection_->connect(path_, autoLaunch_); }

// Three results are possible: true for accepted, false for refused, and nothing when the
// connection ended before an answer came.
std::optional<bool> PellixControl::addVirtualBusOutcome(const std::string& name) {
  return connection_->commandOutcome(PellixMessage::AddVirtualBus{name});
}
std::optional<bool> PellixControl::removeVirtualBusOutcome(const std::string& name) {
  return connection_->commandOutcome(PellixMessage::RemoveVirtualBus{name});
}
std::optional<std::vector<std::string>> PellixControl::listVirtualBusesOutcome() {
  return connection_->listVirtualBusesOutcome();
}
std::optional<bool> PellixControl::addRemoteBusOutcome(const PellixProtocol::RemoteBusSummary& bus) {
  return connection_->commandOutcome(PellixMessage::AddRemoteBus{bus});
}
std::optional<bool> PellixControl::removeRemoteBusOutcome(const std::string& name) {
  return connection_->commandOutcome(PellixMessage::RemoveRemoteBus{name});
}
std::optional<std::vector<PellixProtocol::RemoteBusSummary>> PellixControl::listRemoteBusesOutcome() {
  return connection_->listRemoteBusesOutcome();
}
std::optional<std::vector<PellixProtocol::BusStatus>> PellixControl::listBusStatusOutcome() {
  return connection_->listBusStatusOutcome();
}
std::optional<std::vector<PellixProtocol::BusHealthEntry>> PellixControl::listBusHealthOutcome() {
  return connection_->listBusHealthOutcome();
}

// value_or(false) merges a refusal with a lost connection; a caller that must tell them apart uses
// the outcome form.
bool PellixControl::addVirtualBus(const std::string& name) { return addVirtualBusOutcome(name).value_or(false); }
bool PellixControl::removeVirtualBus(const std::string& name) { return removeVirtualBusOutcome(name).value_or(false); }
// An empty result means either that the broker has no such bus or that no answer came.
std::vector<std::string> PellixControl::listVirtualBuses() { return listVirtualBusesOutcome().value_or(std::vector<std::string>{}); }
bool PellixControl::addRemoteBus(const PellixProtocol::RemoteBusSummary& bus) { return addRemoteBusOutcome(bus).value_or(false); }
bool PellixControl::removeRemoteBus(const std::string& name) { return removeRemoteBusOutcome(name).value_or(false); }
std::vector<PellixProtocol::RemoteBusSummary> PellixControl::listRemoteBuses() {
  return listRemoteBusesOutcome().value_or(std::vector<PellixProtocol::RemoteBusSummary>{});
}
std::vector<PellixProtocol::BusStatus> PellixControl::listBusStatus() {
  return listBusStatusOutcome().value_or(std::vector<PellixProtocol::BusStatus>{});
}
std::vector<PellixProtocol::BusHealthEntry> PellixControl::listBusHealth() {
  return listBusHealthOutcome().value_or(std::vector<PellixProtocol::BusHealthEntry>{});
}

void PellixControl::close() { connection_->closeAndWait(); }

}  // namespace PellixClient
