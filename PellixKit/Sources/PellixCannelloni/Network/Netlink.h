#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace PellixCannelloni::Network {

/// A socket address of either family, as the resolver and the kernel give it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const noexcept { return storage.ss_family; }
  /// The raw address bytes (4 for IPv4, 16 for IPv6); empty for other families.
  std::vector<std::uint8_t> addressBytes() const;
  std::uint16_t port() const noexcept;
  /// The numeric address ("10.0.0.7", "fe80::1").
  std::string numeric() const;
  bool isLoopback() const noexcept;
  bool isUnspecified() const noexcept;

  static SocketAddress any(int family, std::uint16_t port = 0);
  static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);
};

/// What the kernel answers for a route to one destination (RTM_GETROUTE).
struct RouteAnswer {
  int error = 0;                ///< errno of a refused request (e.g. ENETUNREACH); 0 for a route
  unsigned interfaceIndex = 0;  ///< the output interface
  bool hasGateway = false;      ///< the route goes through a gateway
  std::uint8_t type = 0;        ///< RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE, ...
  bool isLocal() const noexcept;     ///< this machine's own address (RTN_LOCAL)
  bool isUsable() const noexcept;    ///< no error and a type packets can follow
};

class NetlinkSocket;

/// A NETLINK_ROUTE socket for requests, opened in the constructing thread's network namespace
/// (queries made later from any thread ask that namespace). Every call has one overall
/// deadline: a request never waits longer, however many unrelated messages arrive. Calls on one
/// object run one at a time.
class RouteQuery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds defaultBudget{1000};

  RouteQuery();
  ~RouteQuery();
  RouteQuery(const RouteQuery&) = delete;
  RouteQuery& operator=(const RouteQuery&) = delete;
  /// False when the socket could not be opened (every query then has no answer).
  bool valid() const noexcept;

  /// The kernel's route to `destination` (from `source` when given: a source address that is
  /// no longer this machine's gives an error answer). Absent when the kernel did not answer.
  std::optional<RouteAnswer> route(const SocketAddress& destination, const SocketAddress* source = nullptr,
                                          Clock::time_point deadline = Clock::now() + defaultBudget);
  /// Whether packets from `local` can still reach `peer`: false when the kernel has no route
  /// (unreachable network or host) or `local` is no longer an address of this machine; absent
  /// when the kernel gave no verdict.
  std::optional<bool> reaches(const SocketAddress& peer, const SocketAddress& local,
                              Clock::time_point deadline = Clock::now() + defaultBudget);
  /// The main table's default route of a family (the lowest metric). Absent when there is none
  /// or the kernel did not answer.
  std::optional<RouteAnswer> defaultRoute(int family,
                                                 Clock::time_point deadline = Clock::now() + defaultBudget);

  struct Link {
    unsigned index = 0;
    std::string name;
    unsigned flags = 0;  ///< IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
  };
  struct Address {
    unsigned interfaceIndex = 0;
    int family = 0;
    std::uint8_t scope = 0;  ///< RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST
  };
  /// Every link, or absent when the kernel did not answer in time.
  std::optional<std::vector<Link>> links(Clock::time_point deadline = Clock::now() + defaultBudget);
  /// Every address, or absent when the kernel did not answer in time.
  std::optional<std::vector<Address>> addresses(Clock::time_point deadline = Clock::now() + defaultBudget);

  /// Whether a usable network path exists: a non-loopback link up and running with an IPv4
  /// address or an IPv6 address of global scope. Absent when the kernel did not answer.
  std::optional<bool> pathSatisfied(Clock::time_point deadline = Clock::now() + defaultBudget);

 private:
  std::mutex mutex_;
  std::unique_ptr<NetlinkSocket> socket_;
};

/// The name of an interface index (if_indextoname), absent for 0 or an unknown index.
std::optional<std::string> interfaceName(unsigned index);
/// Whether the interface is a loopback interface.
bool isLoopbackInterface(unsigned index);

}  // namespace PellixCannelloni::Network
