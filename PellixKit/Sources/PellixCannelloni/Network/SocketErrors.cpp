#include "PellixCannelloni/Network/SocketErrors.h"

#include <netdb.h>

#include <cstring>
#include <memory>
#include <optional>

#include <asio/error.hpp>

#include "Concurrency/Immortal.h"
#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni::Network {

namespace {

class AddrinfoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "addrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

std::string systemText(int code) {
  char buffer[256] = {};
  // GNU strerror_r returns the text (maybe not in the buffer).
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

// A category is told by its address alone: Asio's categories (its system errors' among them) are
// function-local statics that the exit handlers take apart while the runtime's threads may still
// describe an error, so nothing of theirs (not even `==`, a member) is called here. Their
// functions only hand back the address.
bool isCategory(const std::error_code& error, const std::error_category& category) {
  return std::addressof(error.category()) == std::addressof(category);
}

// Asio's words for its misc errors, kept here for the same reason.
std::optional<std::string> asioMiscText(int value) {
  switch (value) {
    case asio::error::already_open:
      return moduleString("Already open");
    case asio::error::eof:
      return moduleString("End of file");
    case asio::error::not_found:
      return moduleString("Element not found");
    case asio::error::fd_set_failure:
      return moduleString("The descriptor does not fit into the select call's fd_set");
    default:
      return std::nullopt;
  }
}

}  // namespace

const std::error_category& addrinfoCategory() noexcept {
  static const Concurrency::Immortal<AddrinfoCategory> category;
  return category.get();
}

std::error_code makeAddrinfoError(int code) noexcept { return {code, addrinfoCategory()}; }

std::string describe(const std::error_code& error) {
  if (isCategory(error, addrinfoCategory()) || isCategory(error, asio::error::get_netdb_category()) ||
      isCategory(error, asio::error::get_addrinfo_category())) {
    return moduleFormat("DNS lookup failed (error %@)", std::to_string(error.value()));
  }
  const bool asioSystem = isCategory(error, asio::error::get_system_category());
  if (asioSystem && error.value() == asio::error::operation_aborted) return moduleString("Operation aborted.");
  if (asioSystem || isCategory(error, std::system_category()) || isCategory(error, std::generic_category())) {
    return systemText(error.value());
  }
  if (isCategory(error, asio::error::get_misc_category())) {
    if (auto text = asioMiscText(error.value())) return *text;
  }
  // A category of which nothing is known may be gone too: its value alone is read.
  return moduleFormat("Network error %@", std::to_string(error.value()));
}

}  // namespace PellixCannelloni::Network
