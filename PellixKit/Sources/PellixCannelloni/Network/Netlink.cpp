/*
 * Wraps socket addresses and asks the kernel about routes, links and addresses over rtnetlink. A
 * RouteQuery method builds a request, sends it through its NetlinkSocket and reads replies until
 * the answer is complete or the deadline passes; dump() does this for whole tables. Each such
 * exchange holds `mutex_` from request to last reply, since concurrent readers on one socket would
 * take each other's messages. An absent result mostly means that the kernel gave no usable answer
 * in time, which callers must keep apart from a definite "no".
 */
#include "PellixCannelloni/Network/Netlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>

namespace PellixCannelloni::Network {

// ---- SocketAddress ----

std::vector<std::uint8_t> SocketAddress::addressBytes() const {
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    // The bytes stay in network order, as netlink attributes expect them.
    return {p, p + 4};
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return {p, p + 16};
  }
  // Empty for any other family; route() relies on this to turn such destinations away.
  return {};
}

std::uint16_t SocketAddress::port() const noexcept {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::numeric() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

bool SocketAddress::isLoopback() const noexcept {
  if (family() == AF_INET) {
    auto a = ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr);
    return (a >> 24) == 127;
  }
  if (family() == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
  }
  return false;
}

bool SocketAddress::isUnspecified() const noexcept {
  if (family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == 0;
  if (family() == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  // An address of neither family counts as unspecified.
  return true;
}

// Any family other than AF_INET6 yields the IPv4 wildcard.
SocketAddress SocketAddress::any(int family, std::uint16_t port) {
  SocketAddress address;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    in->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
  }
  return address;
}

// Copies exactly the structure of the family and sets `length` to match, even if the caller passed
// a larger length. A null pointer, another family or a length too short for the structure gives an
// absent result.
std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    SocketAddress result;
    std::memcpy(&result.storage, address, sizeof(sockaddr_in));
    result.length = sizeof(sockaddr_in);
    return result;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    SocketAddress result;
    std::memcpy(&result.storage, address, sizeof(sockaddr_in6));
    result.length = sizeof(sockaddr_in6);
    return result;
  }
  return std::nullopt;
}

bool RouteAnswer::isLocal() const noexcept { return error == 0 && type == RTN_LOCAL; }

// A lookup can succeed and still name a route that discards traffic, such as RTN_BLACKHOLE or
// RTN_UNREACHABLE; those types are not usable.
bool RouteAnswer::isUsable() const noexcept {
  return error == 0 && (type == RTN_UNICAST || type == RTN_LOCAL || type == RTN_BROADCAST ||
                        type == RTN_MULTICAST || type == RTN_ANYCAST);
}

// ---- the request socket ----

class NetlinkSocket {
 public:
  NetlinkSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      reset();
      return;
    }
    // Bound with port ID 0, the socket gets its ID from the kernel; it is read back because
    // replies are matched against it.
    socklen_t length = sizeof local;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      reset();
      return;
    }
    portID_ = local.nl_pid;
  }
  ~NetlinkSocket() { reset(); }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }

  /// Sends one request; false when the kernel did not take it.
  bool send(nlmsghdr* request, std::uint32_t& sequence) {
    // Shared by all sockets of the process, so consecutive requests carry different numbers
    // wherever they are sent.
    static std::atomic<std::uint32_t> counter{0};
    sequence = ++counter;
    request->nlmsg_seq = sequence;
    request->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto sent = ::sendto(fd_, request, request->nlmsg_len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof kernel);
    return sent == static_cast<ssize_t>(request->nlmsg_len);
  }

  /// Reads the replies to `sequence`, handing each message to `visit` until it returns false, a
  /// NLMSG_DONE or NLMSG_ERROR arrives (`visit` sees it too), or the deadline passes (false).
  bool receive(std::uint32_t sequence, std::chrono::steady_clock::time_point deadline,
               const std::function<bool(const nlmsghdr&)>& visit) {
    std::array<char, 32768> buffer;
    for (;;) {
      // The cast truncates: with 0.6 ms left the count is 0 and the wait is over, while with 2.7
      // ms left it is 2 and poll() gets 3, so it does not wake just short of the deadline. The cap
      // of 60000 keeps the value within an int, and longer waits simply take several rounds.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (ready == 0) continue;  // the loop re-checks the deadline
      sockaddr_nl from{};
      socklen_t fromLength = sizeof from;
      // The socket itself is blocking, so MSG_DONTWAIT keeps a wake-up without data from hanging
      // past the deadline.
      auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                          &fromLength);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        if (errno == ENOBUFS) continue;  // overrun: keep waiting for our reply
        return false;
      }
      if (from.nl_pid != 0) continue;  // only the kernel answers requests
      int remaining = static_cast<int>(n);
      for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        // Skips leftovers of an earlier request. If request 7 timed out and its reply arrives
        // while request 8 waits, the sequence 7 does not match and the message is passed over.
        if (message->nlmsg_seq != sequence || message->nlmsg_pid != portID_) continue;
        // A visitor that has what it needs ends the read, which counts as success. Otherwise the
        // outer loop goes on to the next datagram, as a dump may span several.
        if (!visit(*message)) return true;
        if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) return true;
      }
    }
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::uint32_t portID_ = 0;
};

namespace {

// Appends one attribute at the aligned end of the message and advances `nlmsg_len`. `capacity` is
// the size of the whole request, header included; an attribute that would exceed it leaves the
// message unchanged. For an IPv4 route request, the 16-byte header and 12-byte rtmsg give 28, and
// the 4-byte address with its 4-byte attribute header makes it 36.
void addAttribute(nlmsghdr* message, std::size_t capacity, unsigned short type, const void* data, std::size_t size) {
  auto length = RTA_LENGTH(size);
  if (NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length) > capacity) return;
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + NLMSG_ALIGN(message->nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(length);
  std::memcpy(RTA_DATA(attribute), data, size);
  message->nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(message->nlmsg_len) + RTA_ALIGN(length));
}

/// Reads a route message; absent when it is not one.
std::optional<RouteAnswer> parseRoute(const nlmsghdr& message, std::uint8_t* dstLength = nullptr,
                                      std::uint32_t* table = nullptr, std::uint32_t* priority = nullptr) {
  if (message.nlmsg_type != RTM_NEWROUTE || message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return std::nullopt;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  RouteAnswer answer;
  answer.type = route->rtm_type;
  if (dstLength) *dstLength = route->rtm_dst_len;
  // The header field has 8 bits; an RTA_TABLE attribute, when present, replaces it below with the
  // full 32-bit number.
  if (table) *table = route->rtm_table;
  // A route without RTA_PRIORITY has priority 0, the most preferred.
  if (priority) *priority = 0;
  int length = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
    auto payload = RTA_PAYLOAD(attribute);
    switch (attribute->rta_type) {
      case RTA_OIF:
        if (payload >= sizeof(std::uint32_t)) {
          std::uint32_t index;
          std::memcpy(&index, RTA_DATA(attribute), sizeof index);
          answer.interfaceIndex = index;
        }
        break;
      case RTA_GATEWAY:
      case RTA_VIA:
        answer.hasGateway = true;
        break;
      case RTA_TABLE:
        if (table && payload >= sizeof(std::uint32_t)) std::memcpy(table, RTA_DATA(attribute), sizeof *table);
        break;
      case RTA_PRIORITY:
        if (priority && payload >= sizeof(std::uint32_t)) std::memcpy(priority, RTA_DATA(attribute), sizeof *priority);
        break;
      case RTA_MULTIPATH:
        // Only the first next hop is looked at, and its interface is used unless RTA_OIF already
        // gave one. A hop longer than its fixed header carries attributes of its own, which is
        // taken as a gateway.
        if (payload >= sizeof(rtnexthop)) {
          const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute));
          if (answer.interfaceIndex == 0) answer.interfaceIndex = static_cast<unsigned>(hop->rtnh_ifindex);
          if (hop->rtnh_len > sizeof(rtnexthop)) answer.hasGateway = true;
        }
        break;
      default:
        break;
    }
  }
  return answer;
}

// The kernel reports errors as negative errno values: -113 becomes 113, EHOSTUNREACH on most Linux
// platforms. Zero means either an acknowledgement or a message that is no error.
int errorOf(const nlmsghdr& message) {
  if (message.nlmsg_type != NLMSG_ERROR || message.nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return 0;
  const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(&message));
  return -error->error;
}

// Room for the largest body plus attributes. Attributes are placed by `nlmsg_len`, not at
// `attributes`: after the 12-byte rtmsg they begin inside the tail of the union.
struct Request {
  nlmsghdr header;
  union {
    rtmsg route;
    ifinfomsg link;
    ifaddrmsg address;
  };
  char attributes[256];
};

/// Sends a dump request and hands every message of the reply to `visit`; false on no answer.
bool dump(NetlinkSocket& socket, std::uint16_t type, std::size_t bodySize, unsigned char family, std::chrono::steady_clock::time_point deadline,
          const std::function<void(const nlmsghdr&)>& visit) {
  if (!socket.valid()) return false;
  Request request{};
  request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(bodySize));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // rtgenmsg's family sits at the same offset in every body.
  request.route.rtm_family = family;
  std::uint32_t sequence = 0;
  if (!socket.send(&request.header, sequence)) return false;
  bool complete = false;
  bool answered = socket.receive(sequence, deadline, [&](const nlmsghdr& message) {
    // Only NLMSG_DONE marks the list as complete. After an error or a timeout `visit` may already
    // have seen some entries, so callers must discard what they collected when this returns false.
    if (message.nlmsg_type == NLMSG_DONE) {
      complete = true;
      return false;
    }
    if (message.nlmsg_type == NLMSG_ERROR) return false;
    visit(message);
    return true;
  });
  return answered && complete;
}

}  // namespace

RouteQuery::RouteQuery() : socket_(std::make_unique<NetlinkSocket>()) {}
RouteQuery::~RouteQuery() = default;
bool RouteQuery::valid() const noexcept { return socket_->valid(); }

// Asks the kernel which route it would take to `destination`, optionally from `source`. A refusal
// is an answer too, returned with `error` set; absent means an unsupported address, a failed send
// or no reply before the deadline.
std::optional<RouteAnswer> RouteQuery::route(const SocketAddress& destination, const SocketAddress* source,
                                             Clock::time_point deadline) {
  auto bytes = destination.addressBytes();
  if (bytes.empty()) return std::nullopt;
  std::lock_guard guard(mutex_);
  auto& socket = *socket_;
  if (!socket.valid()) return std::nullopt;
  Request request{};
  request.header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(rtmsg)));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = static_cast<unsigned char>(destination.family());
  // The full address length in bits, 32 for IPv4 and 128 for IPv6, since the lookup is for one
  // host.
  request.route.rtm_dst_len = static_cast<unsigned char>(bytes.size() * 8);
  addAttribute(&request.header, sizeof request, RTA_DST, bytes.data(), bytes.size());
  // A source of another family or a wildcard would not narrow the lookup, so it is left out.
  if (source && source->family() == destination.family() && !source->isUnspecified()) {
    auto sourceBytes = source->addressBytes();
    request.route.rtm_src_len = static_cast<unsigned char>(sourceBytes.size() * 8);
    addAttribute(&request.header, sizeof request, RTA_SRC, sourceBytes.data(), sourceBytes.size());
  }
  std::uint32_t sequence = 0;
  if (!socket.send(&request.header, sequence)) return std::nullopt;
  std::optional<RouteAnswer> answer;
  socket.receive(sequence, deadline, [&](const nlmsghdr& message) {
    if (message.nlmsg_type == NLMSG_ERROR) {
      int error = errorOf(message);
      if (error != 0) answer = RouteAnswer{error, 0, false, 0};
      return false;
    }
    if (auto parsed = parseRoute(message)) {
      answer = parsed;
      return false;
    }
    return true;
  });
  return answer;
}

// Three outcomes: true for a usable route, false when the kernel definitely rules the path out,
// and absent when nothing can be concluded, so a timeout is not mistaken for a lost path. It takes
// no lock, as route() does so itself.
std::optional<bool> RouteQuery::reaches(const SocketAddress& peer, const SocketAddress& local,
                                        Clock::time_point deadline) {
  auto answer = route(peer, &local, deadline);
  if (!answer) return std::nullopt;
  if (answer->error == 0) return answer->isUsable();
  switch (answer->error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EADDRNOTAVAIL:
    case EINVAL:  // the source address is no longer ours
      return false;
    default:
      return std::nullopt;
  }
}

std::optional<RouteAnswer> RouteQuery::defaultRoute(int family, Clock::time_point deadline) {
  std::lock_guard guard(mutex_);
  std::optional<RouteAnswer> best;
  std::uint32_t bestPriority = 0;
  bool answered = dump(*socket_, RTM_GETROUTE, sizeof(rtmsg), static_cast<unsigned char>(family), deadline,
                       [&](const nlmsghdr& message) {
                         // Starts at a value that is no default route's length, so the test below
                         // passes only on a length that parseRoute() really read.
                         std::uint8_t dstLength = 0xFF;
                         std::uint32_t table = 0;
                         std::uint32_t priority = 0;
                         auto route = parseRoute(message, &dstLength, &table, &priority);
                         // A default route has destination length 0. Other tables and the
                         // non-unicast types, such as an unreachable default, are passed over.
                         if (!route || dstLength != 0 || table != RT_TABLE_MAIN || route->type != RTN_UNICAST) return;
                         const auto* body = static_cast<const rtmsg*>(NLMSG_DATA(&message));
                         if (body->rtm_family != family) return;
                         // The lowest priority value wins and a tie keeps the earlier route: with
                         // 600 followed by 100, the second is chosen.
                         if (!best || priority < bestPriority) {
                           best = route;
                           bestPriority = priority;
                         }
                       });
  // Absent covers both a failed dump and a complete one without a default route.
  if (!answered) return std::nullopt;
  return best;
}

std::optional<std::vector<RouteQuery::Link>> RouteQuery::links(Clock::time_point deadline) {
  std::lock_guard guard(mutex_);
  std::vector<Link> result;
  bool answered = dump(*socket_, RTM_GETLINK, sizeof(ifinfomsg), AF_UNSPEC, deadline, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&message));
    Link link;
    link.index = static_cast<unsigned>(info->ifi_index);
    link.flags = info->ifi_flags;
    int length = static_cast<int>(message.nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (const rtattr* attribute = IFLA_RTA(info); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == IFLA_IFNAME) {
        const char* name = static_cast<const char*>(RTA_DATA(attribute));
        // The length is bounded by the payload, so the name is read correctly with or without a
        // terminator.
        link.name.assign(name, strnlen(name, RTA_PAYLOAD(attribute)));
      }
    }
    result.push_back(std::move(link));
  });
  if (!answered) return std::nullopt;
  return result;
}

std::optional<std::vector<RouteQuery::Address>> RouteQuery::addresses(Clock::time_point deadline) {
  std::lock_guard guard(mutex_);
  std::vector<Address> result;
  bool answered = dump(*socket_, RTM_GETADDR, sizeof(ifaddrmsg), AF_UNSPEC, deadline, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWADDR || message.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&message));
    result.push_back(Address{info->ifa_index, info->ifa_family, info->ifa_scope});
  });
  if (!answered) return std::nullopt;
  return result;
}

// True when some running link other than loopback has an address that reaches beyond this host.
// Both dumps share one deadline, and each takes the lock separately, so the two lists are not one
// atomic snapshot.
std::optional<bool> RouteQuery::pathSatisfied(Clock::time_point deadline) {
  auto allLinks = links(deadline);
  if (!allLinks) return std::nullopt;
  auto allAddresses = addresses(deadline);
  if (!allAddresses) return std::nullopt;
  for (const auto& link : *allLinks) {
    if (link.flags & IFF_LOOPBACK) continue;
    if (!(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING)) continue;
    for (const auto& address : *allAddresses) {
      if (address.interfaceIndex != link.index) continue;
      // Link-scope IPv4 addresses are enough, whereas IPv6 needs universe scope: an interface with
      // nothing but its fe80:: address does not satisfy the path.
      if (address.family == AF_INET && address.scope != RT_SCOPE_HOST && address.scope != RT_SCOPE_NOWHERE) {
        return true;
      }
      if (address.family == AF_INET6 && address.scope == RT_SCOPE_UNIVERSE) return true;
    }
  }
  return false;
}

std::optional<std::string> interfaceName(unsigned index) {
  // Index 0 names no interface; it is what a route answer holds when no interface was given.
  if (index == 0) return std::nullopt;
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(index, name)) return std::nullopt;
  return std::string(name);
}

// Any failure, such as an interface that has vanished meanwhile, reads as "not loopback".
bool isLoopbackInterface(unsigned index) {
  auto name = interfaceName(index);
  if (!name) return false;
  // No traffic passes through this socket; the ioctl merely needs a descriptor.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The request is zeroed and one byte is held back, so the name stays terminated.
  std::strncpy(request.ifr_name, name->c_str(), IF_NAMESIZE - 1);
  bool loopback = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK);
  ::close(fd);
  return loopback;
}

}  // namespace PellixCannelloni::Network
