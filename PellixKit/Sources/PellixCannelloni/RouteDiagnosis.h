#pragma once

#include <string>

#include <asio/awaitable.hpp>

namespace PellixCannelloni {

/// Why a host may be unreachable: the kernel's route to it compared with the default route.
struct RouteDiagnosis {
  struct Finding {
    enum class Kind { directLinkNoGateway, inconclusive, routedViaGateway, noRoute };
    Kind kind = Kind::noRoute;
    std::string interface;  ///< `directLinkNoGateway`: the interface's name, or "the interface"
    std::string reason;     ///< `inconclusive`

    static Finding directLinkNoGateway(std::string interface) {
      return {Kind::directLinkNoGateway, std::move(interface), {}};
    }
    static Finding inconclusive(std::string reason) { return {Kind::inconclusive, {}, std::move(reason)}; }
    static Finding routedViaGateway() { return {Kind::routedViaGateway, {}, {}}; }
    static Finding noRoute() { return {Kind::noRoute, {}, {}}; }

    friend bool operator==(const Finding&, const Finding&) = default;
  };

  /// Resolves the host and asks the kernel (rtnetlink) for its route and the default route:
  /// `directLinkNoGateway` when the host is reached without a gateway on an interface other than
  /// the default route's (or there is no default route); `routedViaGateway` otherwise, and always
  /// for this machine's own and loopback addresses; `noRoute` when the kernel has none or does not
  /// answer; `inconclusive("Couldn’t resolve <host>")`. Diagnoses run one after another off the
  /// caller's executor; each route query has one overall deadline of 1 s. Never throws.
  static asio::awaitable<Finding> diagnose(std::string host);
  /// The same, blocking the calling thread.
  static Finding diagnoseSync(const std::string& host);
};

}  // namespace PellixCannelloni
