#pragma once
// A remote bus as configured and persisted.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "PellixCannelloni/CannelloniConfig.h"
#include "PellixProtocol/Payloads.h"

namespace PellixBroker {

struct RemoteBusConfig {
  std::string name;  ///< empty in a request: the broker chooses the name
  PellixCannelloni::CannelloniConfig connection;

  RemoteBusConfig() = default;
  RemoteBusConfig(std::string name, PellixCannelloni::CannelloniConfig connection)
      : name(std::move(name)), connection(std::move(connection)) {}
  /// From the wire form; values copied unchecked.
  explicit RemoteBusConfig(const PellixProtocol::RemoteBusSummary& summary);
  /// The wire form.
  PellixProtocol::RemoteBusSummary summary() const;

  friend bool operator==(const RemoteBusConfig&, const RemoteBusConfig&) = default;
};

/// Why a peer port cannot be used ("port 99999 is out of range (1-65535)"), or nothing for
/// 1...65535.
std::optional<std::string> remotePortProblem(std::int64_t port);
/// Why a local UDP port cannot be used (0...65535 can: 0 lets the system choose), or nothing.
std::optional<std::string> localPortProblem(std::int64_t localPort);
/// The first of the two problems of a connection, or nothing. The local port is checked for
/// TCP too: it is kept and stored all the same.
std::optional<std::string> portRangeProblem(const PellixCannelloni::CannelloniConfig& connection);

/// Why a name or host cannot be used: it is longer than the broker's wire can carry
/// (65535 bytes) or not UTF-8 ("the host is longer than 65535 bytes"), or nothing.
std::optional<std::string> wireTextProblem(const RemoteBusConfig& config);
/// The first problem of `config` that keeps it from being a bus: its ports (portRangeProblem),
/// then its texts (wireTextProblem), or nothing.
std::optional<std::string> remoteBusProblem(const RemoteBusConfig& config);

/// A stored remote bus that is not made a bus, and why: a port out of range, a text the wire
/// cannot carry, a name already in use, or an entry that cannot be read. `stored` is the
/// entry's JSON text exactly as it was stored; a host writes it back unchanged for as long as
/// the entry is set aside. `config` is what could be read of it, for an edit to start from.
struct SetAsideRemoteBus {
  RemoteBusConfig config;
  std::string reason;
  std::string stored;
  friend bool operator==(const SetAsideRemoteBus&, const SetAsideRemoteBus&) = default;
};

/// One entry of a host's stored remote-bus list. A bus is written as its configuration's own
/// encoding; an entry with a `stored` text is written as that text, unchanged.
struct StoredRemoteBus {
  RemoteBusConfig config;
  /// The entry's JSON text as stored; empty: the encoding of `config`.
  std::string stored;
  /// Why the host could not read the entry (`config` then holds what it could read): the broker
  /// sets it aside with this reason.
  std::optional<std::string> unreadable;

  StoredRemoteBus() = default;
  StoredRemoteBus(RemoteBusConfig config) : config(std::move(config)) {}  // NOLINT: a bus is an entry
  StoredRemoteBus(RemoteBusConfig config, std::string stored, std::optional<std::string> unreadable = std::nullopt)
      : config(std::move(config)), stored(std::move(stored)), unreadable(std::move(unreadable)) {}
  /// The text a host writes: `stored`, or the encoding of `config` (which throws
  /// nlohmann::json::exception for a text that is not UTF-8).
  std::string text() const;

  friend bool operator==(const StoredRemoteBus&, const StoredRemoteBus&) = default;
};

/// The persisted form: {"name": string, "connection": {"host", "port", "transport",
/// "localPort"}}; both keys required. Decoding throws nlohmann::json::exception, with the reason
/// readRemoteBusConfig gives.
void to_json(nlohmann::json& json, const RemoteBusConfig& config);
void from_json(const nlohmann::json& json, RemoteBusConfig& config);

/// What could be read of one stored remote bus, and the first reason it cannot be read whole.
struct RemoteBusReading {
  /// Each field that could be read; the others as a new configuration has them.
  RemoteBusConfig config;
  std::optional<std::string> problem;
  friend bool operator==(const RemoteBusReading&, const RemoteBusReading&) = default;
};
/// The one reader of the persisted form, field by field (the connection through
/// PellixCannelloni::readCannelloniConfig): from_json goes through it, and so does a host that
/// keeps a stored entry it cannot read, to show and edit what could be read of it.
RemoteBusReading readRemoteBusConfig(const nlohmann::json& entry);

}  // namespace PellixBroker
