#pragma once
// What the request dispatcher of a connection converts for clients (the dispatch itself is
// PellixConnection::handle, in RequestDispatcher.cpp).

#include <string>

#include "PellixBroker/Broker.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixBroker {

/// One snapshot row as the wire's status row: `unreachable` is the row's own text, else the
/// reason of an unreachable reachability; the reachability loses its reason.
PellixProtocol::BusStatus busStatusRow(const Broker::BusInfo& row);
/// The health-list entry of a snapshot row.
PellixProtocol::BusHealthEntry busHealthRow(const Broker::BusInfo& row);

/// "unsupported protocol 3.0 — Pellix speaks 2.8", in the user's language.
std::string unsupportedProtocolText(PellixProtocol::ProtocolVersion client);

}  // namespace PellixBroker
