#pragma once

// Link and address events from rtnetlink, settled and reported on a strand. Shared by the
// network-path watch and the remote channel's viability watch. Internal (includes Asio).

#include <chrono>
#include <functional>
#include <memory>

#include "Concurrency/Executor.h"
#include "PellixCannelloni/Network/Netlink.h"

namespace PellixCannelloni::Network {

class LinkMonitor : public std::enable_shared_from_this<LinkMonitor> {
 public:
  using Callback = std::function<void(RouteQuery& query)>;

  /// Opens the event socket (links, IPv4/IPv6 addresses and routes) and a request socket in the
  /// calling thread's network namespace and starts listening on a strand of `executor`.
  /// `onChange` runs on that strand with the request socket: once right after the start, then
  /// after events, once nothing new arrived for `settle`. Absent when netlink cannot be opened.
  static std::shared_ptr<LinkMonitor> start(const Concurrency::Executor& executor, Callback onChange,
                                            std::chrono::milliseconds settle = std::chrono::milliseconds(200));

  /// No callback starts after this returns from another thread than the strand's handler
  /// (one already running may finish). Closes the socket. Idempotent.
  void stop();

  /// The request socket (same namespace as the events).
  RouteQuery& query() noexcept;

  ~LinkMonitor();

  struct Impl;
  explicit LinkMonitor(std::unique_ptr<Impl> impl);

 private:
  void receive();
  void scheduleSettle();
  std::unique_ptr<Impl> impl_;
};

}  // namespace PellixCannelloni::Network
