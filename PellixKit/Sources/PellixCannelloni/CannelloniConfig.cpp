/*
 * Turns a connection's settings into display text and JSON and reads them back. Both JSON readers
 * for a whole configuration share readCannelloniConfig, which works field by field and returns the
 * first problem; from_json turns that problem into an exception. The transport names serve the
 * display text and the stored form alike.
 */
#include "PellixCannelloni/CannelloniConfig.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

// These words are stored in JSON, so they must stay the ones that transportFromRawValue accepts.
std::string_view rawValue(CannelloniTransport transport) noexcept {
  return transport == CannelloniTransport::tcp ? "tcp" : "udp";
}

std::optional<CannelloniTransport> transportFromRawValue(std::string_view raw) noexcept {
  if (raw == "udp") return CannelloniTransport::udp;
  if (raw == "tcp") return CannelloniTransport::tcp;
  return std::nullopt;
}

std::string CannelloniConfig::hostWithPort() const {
  // An address with colons needs brackets to set it apart from the port: fe80::1 becomes
  // [fe80::1]:20000, and a host that already starts with a bracket is left alone.
  bool bracket = host.find(':') != std::string::npos && !host.starts_with("[");
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string CannelloniConfig::displayName() const {
  return hostWithPort() + " \u00B7 " + std::string(rawValue(transport));
}

namespace {

/// A stored value, shortened for a message.
std::string shown(const nlohmann::json& value) {
  // The replace handler keeps invalid UTF-8 from throwing while a message is being built.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  constexpr std::size_t limit = 40;
  if (text.size() > limit) text = text.substr(0, limit) + "\u2026";
  return text;
}

/// A port as stored: sets `port`, or answers why the value cannot be one.
std::optional<std::string> readPort(const nlohmann::json& object, const char* key, std::int64_t& port, bool local) {
  const auto it = object.find(key);
  if (it == object.end())
    return local ? moduleString("the local port is missing") : moduleString("the port is missing");
  // An unsigned value above the signed 64-bit maximum would change its value in the conversion
  // below, so it is refused, as are 3.5 and "20000". The port range is not checked: 70000 and -1
  // pass.
  const bool fits = it->is_number_integer() && (!it->is_number_unsigned() ||
                                                it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits)
    return local ? moduleFormat("local port %@ is not a port number", shown(*it))
                 : moduleFormat("port %@ is not a port number", shown(*it));
  port = it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

void to_json(nlohmann::json& json, CannelloniTransport transport) { json = std::string(rawValue(transport)); }

void from_json(const nlohmann::json& json, CannelloniTransport& transport) {
  if (!json.is_string()) throw nlohmann::json::type_error::create(302, "transport must be a string", &json);
  auto parsed = transportFromRawValue(json.get_ref<const std::string&>());
  if (!parsed) throw nlohmann::json::other_error::create(501, "transport must be \"udp\" or \"tcp\"", &json);
  transport = *parsed;
}

void to_json(nlohmann::json& json, const CannelloniConfig& config) {
  json = nlohmann::json::object();
  json["host"] = config.host;
  json["port"] = config.port;
  json["transport"] = std::string(rawValue(config.transport));
  // Written for TCP as well, because the reader reports a missing local port whatever the
  // transport.
  json["localPort"] = config.localPort;
}

void from_json(const nlohmann::json& json, CannelloniConfig& config) {
  // Decoding into a local leaves the caller's config untouched when this throws.
  CannelloniConfig decoded;
  if (auto problem = readCannelloniConfig(json, decoded)) throw nlohmann::json::other_error::create(501, *problem, &json);
  config = std::move(decoded);
}

std::optional<std::string> readCannelloniConfig(const nlohmann::json& json, CannelloniConfig& config) {
  if (!json.is_object()) return moduleString("the connection is not an object");
  std::optional<std::string> problem;
  // Keeps the first problem only, but its argument is evaluated each time, so later fields are
  // still read. With no host and port "abc", the answer names the host, and transport and
  // localPort are still set.
  const auto note = [&](std::optional<std::string> found) {
    if (!problem) problem = std::move(found);
  };
  if (const auto host = json.find("host"); host != json.end() && host->is_string())
    config.host = host->get<std::string>();
  else
    note(moduleString("the host is missing or not text"));
  note(readPort(json, "port", config.port, false));
  if (const auto transport = json.find("transport"); transport == json.end())
    note(moduleString("the transport is missing"));
  else if (auto known = transport->is_string() ? transportFromRawValue(transport->get_ref<const std::string&>()) : std::nullopt)
    config.transport = *known;
  else
    note(moduleFormat("transport %@ is not \"udp\" or \"tcp\"", shown(*transport)));
  note(readPort(json, "localPort", config.localPort, true));
  return problem;
}

}  // namespace PellixCannelloni
