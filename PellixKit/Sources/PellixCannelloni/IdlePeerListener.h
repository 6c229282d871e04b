#pragma once

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "PellixCannelloni/CannelloniConfig.h"

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace PellixCannelloni {

/// Listens for an idle UDP remote bus's peer without opening the bus.
class PeerListening {
 public:
  virtual ~PeerListening() = default;
  /// One empty value per cannelloni datagram heard from the peer (the newest unread one is
  /// kept); ends when the listener cannot listen, its socket fails or it is stopped.
  virtual std::shared_ptr<Concurrency::AsyncStream<std::monostate>> heard() = 0;
  /// Begins listening in the background; returns at once.
  virtual void start() = 0;
  /// Ends `heard` and releases the port; returns when the socket is closed (at most 1 s).
  virtual asio::awaitable<void> stop() = 0;
};

/// Binds the bus's local UDP port (address reuse on) and connects it to the peer's host and
/// port, so only the peer's datagrams are read. A TCP configuration, or a local port outside
/// 1...65535, ends `heard` at once; the peer's port must lie in 1...65535 too.
class IdlePeerListener final : public PeerListening {
 public:
  static constexpr double stopTimeout = 1.0;

  explicit IdlePeerListener(CannelloniConfig config);
  ~IdlePeerListener() override;
  IdlePeerListener(const IdlePeerListener&) = delete;
  IdlePeerListener& operator=(const IdlePeerListener&) = delete;

  std::shared_ptr<Concurrency::AsyncStream<std::monostate>> heard() override;
  void start() override;
  asio::awaitable<void> stop() override;
  /// `stop()` for a thread that may block.
  void stopBlocking();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace PellixCannelloni
