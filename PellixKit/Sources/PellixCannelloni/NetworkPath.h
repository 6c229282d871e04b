#pragma once

#include <memory>

namespace Concurrency {
template <class T>
class AsyncStream;
}

namespace PellixCannelloni {

/// Watches whether this machine has a usable network path: at least one non-loopback link up
/// and running with a usable address (rtnetlink link and address events).
struct NetworkPath {
  /// A new watch: yields the current state at once, then each change of it (changes within
  /// about 200 ms are coalesced; equal values are not repeated); the newest unread value is kept.
  /// The netlink socket is opened in the calling thread's network namespace. Ending the stream
  /// (cancel by its consumer) stops the watch.
  static std::shared_ptr<Concurrency::AsyncStream<bool>> changes();
};

}  // namespace PellixCannelloni
