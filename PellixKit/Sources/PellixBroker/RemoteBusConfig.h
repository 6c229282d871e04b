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

/// The persisted form: {"name": string, "connection": {"host", "port", "transport",
/// "localPort"}}; both keys required. Decoding throws nlohmann::json::exception.
void to_json(nlohmann::json& json, const RemoteBusConfig& config);
void from_json(const nlohmann::json& json, RemoteBusConfig& config);

}  // namespace PellixBroker
