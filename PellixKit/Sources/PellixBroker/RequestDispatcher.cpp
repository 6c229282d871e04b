// One client message to broker calls and replies: the hello version negotiation and the table of
// every request a client may send.

#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

#include "CANCore/CANError.h"
#include "PellixBroker/ModuleText.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/PellixConnection.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixBroker/RequestDispatcher.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/WireCodec.h"

namespace PellixBroker {

using CANCore::CANError;
using PellixProtocol::PellixConstants;
using PellixProtocol::PellixMessage;
using PellixProtocol::ProtocolVersion;

namespace {
BusKind kindOf(const Broker::BusInfo& row) {
  return row.isVirtual ? BusKind::virtualBus : row.isRemote ? BusKind::remote : BusKind::physical;
}
}  // namespace

PellixProtocol::BusStatus busStatusRow(const Broker::BusInfo& row) {
  PellixProtocol::BusStatus status;
  status.handle = row.handle;
  status.name = row.name;
  status.onBus = row.onBus;
  status.mode = row.mode;
  status.unreachable = row.unreachable ? row.unreachable : row.reachability.reason();
  status.reachability = row.reachability.wire();
  status.lastLinkLoss = row.lastLinkLoss;
  // The reasons take at most what the bus is counted with in the list (BusListBudget), which
  // keeps the whole list within what a client may be sent.
  const std::size_t allowance = reasonAllowance(kindOf(row), row.remote ? row.remote->host.size() : 0);
  if (status.unreachable) status.unreachable = PellixProtocol::shortenedToFit(*status.unreachable, allowance);
  if (status.lastLinkLoss)
    status.lastLinkLoss->lastReason = PellixProtocol::shortenedToFit(status.lastLinkLoss->lastReason, allowance);
  return status;
}

PellixProtocol::BusHealthEntry busHealthRow(const Broker::BusInfo& row) {
  PellixProtocol::BusHealthEntry entry{row.handle, row.name, row.health};
  if (entry.health.summary)
    entry.health.summary = PellixProtocol::shortenedToFit(*entry.health.summary, healthAllowance(kindOf(row)));
  return entry;
}

std::string unsupportedProtocolText(ProtocolVersion client) {
  return moduleFormat("unsupported protocol %@ — Pellix speaks %@",
                                          client.description(), PellixConstants::protocolVersion.description());
}

void PellixConnection::acceptHello(const PellixMessage::Hello& hello) {
  const auto version = ProtocolVersion::fromWire(hello.version);
  if (!version.isCompatible(PellixConstants::protocolVersion)) {
    deliver(PellixMessage::Error{CANError::protocolError(unsupportedProtocolText(version))});
    closeAfterFlush();
    return;
  }
  {
    std::lock_guard lock(nameLock_);
    clientName_ = hello.clientName;
    peerVersion_ = version;
  }
  deliver(PellixMessage::HelloAck{PellixConstants::protocolVersion.wire(), broker_->sessionID, broker_->sessionStart,
                                  transmitterID()});
}

namespace {

/// How a request whose broker call failed unexpectedly is answered, so that no client waits
/// for a reply that never comes.
enum class FailureAnswer {
  /// The request expects nothing back: nothing is sent, the connection is served on.
  none,
  /// The request is answered by `ok` or `error`: an `error` takes the place of the reply.
  error,
  /// The request expects a reply of its own kind, which an `error` cannot stand for: after the
  /// error the connection ends, which fails whatever the client still waits for.
  errorThenClose,
};

FailureAnswer failureAnswer(const PellixMessage& message) {
  using M = PellixMessage;
  if (message.is<M::Hello>() || message.is<M::OpenChannel>() || message.is<M::Start>() || message.is<M::Send>() ||
      message.is<M::AddVirtualBus>() || message.is<M::RemoveVirtualBus>() || message.is<M::AddRemoteBus>() ||
      message.is<M::RemoveRemoteBus>())
    return FailureAnswer::error;
  if (message.is<M::RequestStatistics>() || message.is<M::ListVirtualBuses>() || message.is<M::ListRemoteBuses>() ||
      message.is<M::ListBusStatus>() || message.is<M::ListBusHealth>())
    return FailureAnswer::errorThenClose;
  return FailureAnswer::none;
}

CANError failureError(std::exception_ptr failure, const PellixMessage& message) {
  try {
    std::rethrow_exception(failure);
  } catch (const CANCore::CANException& e) {
    return e.error();
  } catch (...) {
  }
  return CANError::notSupported(moduleFormat("the broker could not serve %@", std::string(message.name())));
}

void answerFailure(PellixConnection& connection, const PellixMessage& message, std::exception_ptr failure) {
  const FailureAnswer answer = failureAnswer(message);
  if (answer == FailureAnswer::none) return;
  connection.deliver(PellixMessage::Error{failureError(failure, message)});
  if (answer == FailureAnswer::errorThenClose) connection.closeAfterFlush();
}

}  // namespace

asio::awaitable<void> PellixConnection::handle(const PellixMessage& message) {
  // A broker operation that fails unexpectedly must not end the dispatch task, nor leave the
  // client waiting: the request is answered as failed and the next one is taken.
  try {
    auto self = shared_from_this();
    Broker& broker = *broker_;
    if (auto* hello = message.get_if<PellixMessage::Hello>()) {
      acceptHello(*hello);
    } else if (message.is<PellixMessage::WatchDevices>()) {
      co_await broker.watchDevices(self);
      co_await broker.probeNow();
    } else if (auto* open = message.get_if<PellixMessage::OpenChannel>()) {
      co_await broker.openChannel(open->handle, self, open->echoesOwnSends);
    } else if (message.is<PellixMessage::Start>()) {
      co_await broker.start(self);
    } else if (message.is<PellixMessage::Stop>()) {
      co_await broker.stop(self);
    } else if (auto* send = message.get_if<PellixMessage::Send>()) {
      co_await broker.send(self, send->frame, send->options);
    } else if (auto* filters = message.get_if<PellixMessage::SetFilters>()) {
      co_await broker.setFilters(self, filters->filters);
    } else if (message.is<PellixMessage::RequestStatistics>()) {
      co_await broker.requestStatistics(self);
    } else if (message.is<PellixMessage::Close>()) {
      co_await broker.closeSubscription(self);
    } else if (auto* add = message.get_if<PellixMessage::AddVirtualBus>()) {
      auto info = co_await broker.addVirtualBus(add->name);
      deliver(info ? PellixMessage(PellixMessage::Ok{}) : PellixMessage(PellixMessage::Error{CANError::deviceInUse()}));
    } else if (auto* remove = message.get_if<PellixMessage::RemoveVirtualBus>()) {
      bool removed = co_await broker.removeVirtualBus(remove->name);
      deliver(removed ? PellixMessage(PellixMessage::Ok{})
                      : PellixMessage(PellixMessage::Error{CANError::deviceNotFound()}));
    } else if (message.is<PellixMessage::ListVirtualBuses>()) {
      auto names = co_await broker.virtualBusNames();
      deliver(PellixMessage::VirtualBusList{std::move(names)});
    } else if (auto* addRemote = message.get_if<PellixMessage::AddRemoteBus>()) {
      RemoteBusConfig config(addRemote->bus);  // named: g++ 12 mishandles temporaries in co_await
      auto info = co_await broker.addRemoteBus(std::move(config));
      deliver(info ? PellixMessage(PellixMessage::Ok{}) : PellixMessage(PellixMessage::Error{CANError::deviceInUse()}));
    } else if (auto* removeRemote = message.get_if<PellixMessage::RemoveRemoteBus>()) {
      bool removed = co_await broker.removeRemoteBus(removeRemote->name);
      deliver(removed ? PellixMessage(PellixMessage::Ok{})
                      : PellixMessage(PellixMessage::Error{CANError::deviceNotFound()}));
    } else if (message.is<PellixMessage::ListRemoteBuses>()) {
      auto configs = co_await broker.remoteBusConfigs();
      std::vector<PellixProtocol::RemoteBusSummary> summaries;
      summaries.reserve(configs.size());
      for (const auto& config : configs) summaries.push_back(config.summary());
      deliver(PellixMessage::RemoteBusList{std::move(summaries)});
    } else if (message.is<PellixMessage::ListBusStatus>()) {
      co_await broker.probeNow();
      auto rows = co_await broker.snapshot();
      std::vector<PellixProtocol::BusStatus> statuses;
      statuses.reserve(rows.size());
      for (const auto& row : rows) statuses.push_back(busStatusRow(row));
      deliver(PellixMessage::BusStatusList{std::move(statuses)});
    } else if (message.is<PellixMessage::ListBusHealth>()) {
      auto entries = co_await broker.busHealthList();
      deliver(PellixMessage::BusHealthList{std::move(entries)});
    }
    // Messages only the broker sends are dropped without a word.
  } catch (...) {
    try {
      answerFailure(*this, message, std::current_exception());
    } catch (...) {
      abort();  // not even the failure could be told: ending the connection fails the waiters
    }
  }
}

}  // namespace PellixBroker
