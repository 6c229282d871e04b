/*
 * Converts a remote bus's configuration between its wire summary, its JSON form and
 * RemoteBusConfig, and checks its ports and texts. The checks return the first problem as a
 * message, or nothing when the values pass. Reading JSON goes through readRemoteBusConfig, which
 * reports a problem beside whatever it could read; from_json turns that problem into an exception.
 */
#include "PellixBroker/RemoteBusConfig.h"

#include <nlohmann/json.hpp>

#include "PellixBroker/ModuleText.h"
#include "PellixProtocol/WireCodec.h"

namespace PellixBroker {

namespace {
// Anything other than tcp becomes udp; summary() maps back by the same rule.
PellixCannelloni::CannelloniTransport transportOf(PellixProtocol::RemoteBusSummary::Transport t) {
  return t == PellixProtocol::RemoteBusSummary::Transport::tcp ? PellixCannelloni::CannelloniTransport::tcp
                                                               : PellixCannelloni::CannelloniTransport::udp;
}
}  // namespace

RemoteBusConfig::RemoteBusConfig(const PellixProtocol::RemoteBusSummary& summary)
    : name(summary.name),
      connection(summary.host, summary.port, transportOf(summary.transport), summary.localPort) {}

PellixProtocol::RemoteBusSummary RemoteBusConfig::summary() const {
  PellixProtocol::RemoteBusSummary s;
  s.name = name;
  s.host = connection.host;
  s.port = connection.port;
  s.transport = connection.transport == PellixCannelloni::CannelloniTransport::tcp
                    ? PellixProtocol::RemoteBusSummary::Transport::tcp
                    : PellixProtocol::RemoteBusSummary::Transport::udp;
  s.localPort = connection.localPort;
  return s;
}

std::optional<std::string> remotePortProblem(std::int64_t port) {
  if (port >= 1 && port <= 65535) return std::nullopt;
  return moduleFormat("port %lld is out of range (1-65535)", port);
}

std::optional<std::string> localPortProblem(std::int64_t localPort) {
  // Zero is accepted here, unlike for the remote port: 0 passes, while -1 and 65536 are refused.
  if (localPort >= 0 && localPort <= 65535) return std::nullopt;
  return moduleFormat("local port %lld is out of range (0-65535)", localPort);
}

std::optional<std::string> portRangeProblem(const PellixCannelloni::CannelloniConfig& connection) {
  if (auto problem = remotePortProblem(connection.port)) return problem;
  return localPortProblem(connection.localPort);
}

std::optional<std::string> wireTextProblem(const RemoteBusConfig& config) {
  // Counts bytes, not characters: 40,000 two-byte letters make 80,000 bytes and are too long.
  const auto tooLong = [](const std::string& text) { return text.size() > PellixProtocol::maxWireCount; };
  if (tooLong(config.name)) return moduleString("the name is longer than 65535 bytes");
  if (!PellixProtocol::isValidUTF8(config.name)) return moduleString("the name is not UTF-8");
  if (tooLong(config.connection.host)) return moduleString("the host is longer than 65535 bytes");
  if (!PellixProtocol::isValidUTF8(config.connection.host)) return moduleString("the host is not UTF-8");
  return std::nullopt;
}

// Ports are checked before texts, so a bus with both kinds of problem reports the port.
std::optional<std::string> remoteBusProblem(const RemoteBusConfig& config) {
  if (auto problem = portRangeProblem(config.connection)) return problem;
  return wireTextProblem(config);
}

std::string StoredRemoteBus::text() const {
  // Stored text is returned unchanged rather than written anew from the parsed configuration.
  // Without it, dump() throws on text that is not UTF-8, which wireTextProblem can rule out
  // beforehand.
  if (!stored.empty()) return stored;
  return nlohmann::json(config).dump();
}

void to_json(nlohmann::json& json, const RemoteBusConfig& config) {
  json = nlohmann::json{{"name", config.name}, {"connection", config.connection}};
}

void from_json(const nlohmann::json& json, RemoteBusConfig& config) {
  auto reading = readRemoteBusConfig(json);
  // Thrown before the assignment, so the caller's configuration keeps its old value.
  if (reading.problem) throw nlohmann::json::other_error::create(501, *reading.problem, &json);
  config = std::move(reading.config);
}

// Reads on after a problem, so the caller still gets the parts that were good. An entry without a
// name but with a connection yields that connection and the problem with the name.
RemoteBusReading readRemoteBusConfig(const nlohmann::json& entry) {
  RemoteBusReading reading;
  if (!entry.is_object()) {
    reading.problem = moduleString("the entry is not a remote bus");
    return reading;
  }
  const auto note = [&](std::optional<std::string> found) {
    // Keeps the first problem: with name and connection both missing, only the name is reported.
    if (!reading.problem) reading.problem = std::move(found);
  };
  if (const auto name = entry.find("name"); name != entry.end() && name->is_string())
    reading.config.name = name->get<std::string>();
  else
    note(moduleString("the name is missing or not text"));
  const auto connection = entry.find("connection");
  if (connection == entry.end() || !connection->is_object())
    note(moduleString("the connection is missing"));
  else
    note(PellixCannelloni::readCannelloniConfig(*connection, reading.config.connection));
  return reading;
}

}  // namespace PellixBroker
