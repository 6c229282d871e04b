#pragma once

#include <string>
#include <system_error>

namespace PellixCannelloni::Network {

/// The error category of getaddrinfo's EAI_* codes (message: gai_strerror).
const std::error_category& addrinfoCategory() noexcept;
std::error_code makeAddrinfoError(int code) noexcept;

/// The text of a network error: strerror for a system error (Asio's or the library's; Asio's own
/// words for a cancelled operation), "DNS lookup failed (error <n>)" for a name-resolution error,
/// Asio's own words for its misc errors, else "Network error <n>" (each of ours looked up). Reads
/// nothing of the error's category but its address, so it may be called while the process exits.
std::string describe(const std::error_code& error);

}  // namespace PellixCannelloni::Network
