#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace PellixCannelloni {

/// How a remote bus is reached: UDP datagrams or a TCP stream.
enum class CannelloniTransport { udp, tcp };

/// "udp" or "tcp".
std::string_view rawValue(CannelloniTransport transport) noexcept;
/// "udp" or "tcp", exact and case-sensitive; anything else gives no value.
std::optional<CannelloniTransport> transportFromRawValue(std::string_view raw) noexcept;
inline constexpr std::array<CannelloniTransport, 2> allCannelloniTransports{CannelloniTransport::udp,
                                                                            CannelloniTransport::tcp};

/// Where a remote bus lives. Ports are stored as given; the operations that use one check it.
struct CannelloniConfig {
  static constexpr std::int64_t defaultPort = 20000;

  std::string host;                                    ///< name or address literal
  std::int64_t port = defaultPort;                     ///< the peer's UDP or TCP port
  CannelloniTransport transport = CannelloniTransport::udp;
  std::int64_t localPort = defaultPort;                ///< UDP only: the local port bound

  CannelloniConfig() = default;
  CannelloniConfig(std::string host, std::int64_t port, CannelloniTransport transport, std::int64_t localPort)
      : host(std::move(host)), port(port), transport(transport), localPort(localPort) {}

  /// "10.0.0.7:20000", "[fe80::1]:20000".
  std::string hostWithPort() const;
  /// hostWithPort, " · ", then "udp" or "tcp".
  std::string displayName() const;

  friend bool operator==(const CannelloniConfig&, const CannelloniConfig&) = default;
};

/// The JSON form: {"host": string, "port": integer, "transport": "udp"|"tcp", "localPort": integer}.
/// All four keys are required; other keys are ignored. Decoding throws nlohmann::json::exception
/// (a missing key, a wrong type, an integer outside 64 bits, an unknown transport), with the
/// reason readCannelloniConfig gives.
void to_json(nlohmann::json& json, const CannelloniConfig& config);
void from_json(const nlohmann::json& json, CannelloniConfig& config);

/// The one reader of the JSON form, field by field: each field that can be read is set in
/// `config`, one that cannot keeps the value `config` had, and the answer is the first reason the
/// whole cannot be read ("port \"abc\" is not a port number"), or nothing. A host that keeps
/// an unreadable entry reads it so, to show what could be read of it.
std::optional<std::string> readCannelloniConfig(const nlohmann::json& json, CannelloniConfig& config);
void to_json(nlohmann::json& json, CannelloniTransport transport);
void from_json(const nlohmann::json& json, CannelloniTransport& transport);

}  // namespace PellixCannelloni
