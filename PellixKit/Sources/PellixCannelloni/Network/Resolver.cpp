#include "PellixCannelloni/Network/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "PellixCannelloni/Network/SocketErrors.h"

namespace PellixCannelloni::Network {

namespace {
/// The name to look up: an IPv6 literal as written beside a port ("[::1]") loses its brackets,
/// which the resolver does not take. Every other text is looked up as it is.
std::string lookupName(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}
}  // namespace

Resolution resolve(const std::string& host, int socketType) {
  Resolution result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(lookupName(host).c_str(), nullptr, &hints, &list);
  if (status != 0) {
    result.error = status == EAI_SYSTEM ? std::error_code(errno, std::system_category()) : makeAddrinfoError(status);
    return result;
  }
  for (auto* entry = list; entry; entry = entry->ai_next) {
    if (auto address = SocketAddress::fromSockaddr(entry->ai_addr, entry->ai_addrlen)) {
      result.addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(list);
  if (result.addresses.empty()) result.error = makeAddrinfoError(EAI_NONAME);
  return result;
}

int wildcardFamilyFor(const std::string& host) {
  auto resolution = resolve(host, SOCK_DGRAM);
  bool v4 = false;
  bool v6 = false;
  for (const auto& address : resolution.addresses) {
    v4 = v4 || address.family() == AF_INET;
    v6 = v6 || address.family() == AF_INET6;
  }
  return (!v4 && v6) ? AF_INET6 : AF_INET;
}

}  // namespace PellixCannelloni::Network
