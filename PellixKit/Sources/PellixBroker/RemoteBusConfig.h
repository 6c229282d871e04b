#pragma once
// A remote bus as configured and persisted.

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

/// The persisted form: {"name": string, "connection": {"host", "port", "transport",
/// "localPort"}}; both keys required. Decoding throws nlohmann::json::exception.
void to_json(nlohmann::json& json, const RemoteBusConfig& config);
void from_json(const nlohmann::json& json, RemoteBusConfig& config);

}  // namespace PellixBroker
