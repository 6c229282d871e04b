#include "PellixCannelloni/CannelloniConfig.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace PellixCannelloni {

std::string_view rawValue(CannelloniTransport transport) noexcept {
  return transport == CannelloniTransport::tcp ? "tcp" : "udp";
}

std::optional<CannelloniTransport> transportFromRawValue(std::string_view raw) noexcept {
  if (raw == "udp") return CannelloniTransport::udp;
  if (raw == "tcp") return CannelloniTransport::tcp;
  return std::nullopt;
}

std::string CannelloniConfig::hostWithPort() const {
  bool bracket = host.find(':') != std::string::npos && !host.starts_with("[");
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string CannelloniConfig::displayName() const {
  return hostWithPort() + " \u00B7 " + std::string(rawValue(transport));
}

namespace {

std::int64_t integerAt(const nlohmann::json& json, const char* key) {
  const auto& value = json.at(key);
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw nlohmann::json::out_of_range::create(406, std::string("\"") + key + "\" does not fit in 64 bits",
                                                 &value);
    }
    return static_cast<std::int64_t>(u);
  }
  if (!value.is_number_integer()) {
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be an integer", &value);
  }
  return value.get<std::int64_t>();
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
  json["localPort"] = config.localPort;
}

void from_json(const nlohmann::json& json, CannelloniConfig& config) {
  if (!json.is_object()) throw nlohmann::json::type_error::create(302, "a remote bus must be an object", &json);
  const auto& host = json.at("host");
  if (!host.is_string()) throw nlohmann::json::type_error::create(302, "\"host\" must be a string", &host);
  CannelloniConfig decoded;
  decoded.host = host.get<std::string>();
  decoded.port = integerAt(json, "port");
  from_json(json.at("transport"), decoded.transport);
  decoded.localPort = integerAt(json, "localPort");
  config = std::move(decoded);
}

}  // namespace PellixCannelloni
