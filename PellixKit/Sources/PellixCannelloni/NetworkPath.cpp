/*
 * Publishes whether a usable network path exists as a stream of booleans. A link monitor's
 * callback queries the path, drops unanswered or repeated results and yields the rest. A shared
 * record links the two lifetimes, so that ending the stream stops the monitor.
 */
#include "PellixCannelloni/NetworkPath.h"

#include <mutex>
#include <optional>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixCannelloni/Network/LinkMonitor.h"

namespace PellixCannelloni {

std::shared_ptr<Concurrency::AsyncStream<bool>> NetworkPath::changes() {
  struct Watch {
    std::mutex mutex;
    std::shared_ptr<Network::LinkMonitor> monitor;
    bool stopped = false;
  };
  auto watch = std::make_shared<Watch>();
  auto stream = Concurrency::AsyncStream<bool>::make(Concurrency::Buffering::newest, 1, [watch](bool) {
    std::shared_ptr<Network::LinkMonitor> monitor;
    {
      std::lock_guard guard(watch->mutex);
      watch->stopped = true;
      monitor = std::move(watch->monitor);
    }
    if (monitor) monitor->stop();
  });
  // Weak because the stream's end handler leads through the watch to the monitor and its callback;
  // a strong pointer there could keep the stream alive.
  std::weak_ptr<Concurrency::AsyncStream<bool>> weakStream = stream;

  // Runs on the monitor's strand: first right after the start, then after each settled change.
  auto last = std::make_shared<std::optional<bool>>();
  auto monitor = Network::LinkMonitor::start(
      Concurrency::Runtime::shared().executor(), [last, weakStream](Network::RouteQuery& query) {
        auto satisfied = query.pathSatisfied();
        if (!satisfied) return;  // the kernel did not answer: keep the last value
        if (*last == *satisfied) return;
        *last = *satisfied;
        if (auto stream = weakStream.lock()) stream->yield(*satisfied);
      });
  if (!monitor) {
    // Without a monitor this is the only value yielded, and an unanswered query counts as false.
    stream->yield(Network::RouteQuery().pathSatisfied().value_or(false));
    return stream;
  }
  bool stopNow = false;
  {
    std::lock_guard guard(watch->mutex);
    // The stream ended before the monitor was stored, so its handler found nothing to stop.
    if (watch->stopped) {
      stopNow = true;
    } else {
      watch->monitor = monitor;
    }
  }
  if (stopNow) monitor->stop();
  return stream;
}

}  // namespace PellixCannelloni
