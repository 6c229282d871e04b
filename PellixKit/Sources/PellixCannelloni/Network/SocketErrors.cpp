#include "PellixCannelloni/Network/SocketErrors.h"

#include <netdb.h>

#include <cstring>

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

}  // namespace

const std::error_category& addrinfoCategory() noexcept {
  static const Concurrency::Immortal<AddrinfoCategory> category;
  return category.get();
}

std::error_code makeAddrinfoError(int code) noexcept { return {code, addrinfoCategory()}; }

std::string describe(const std::error_code& error) {
  if (error.category() == addrinfoCategory() || error.category() == asio::error::get_netdb_category() ||
      error.category() == asio::error::get_addrinfo_category()) {
    return moduleFormat("DNS lookup failed (error %@)", std::to_string(error.value()));
  }
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return systemText(error.value());
  }
  return error.message();
}

}  // namespace PellixCannelloni::Network
