#pragma once

#include <string>
#include <system_error>

namespace PellixCannelloni::Network {

/// The error category of getaddrinfo's EAI_* codes (message: gai_strerror).
const std::error_category& addrinfoCategory() noexcept;
std::error_code makeAddrinfoError(int code) noexcept;

/// The text of a network error: strerror for a system error, "DNS lookup failed (error <n>)"
/// (looked up) for a name-resolution error, else the error's own message.
std::string describe(const std::error_code& error);

}  // namespace PellixCannelloni::Network
