/*
 * Finds a bus by reading a monitor's connected events until one passes the caller's test, the
 * deadline passes or the stream ends.
 */
#include "PellixCLI/Discovery.h"

#include "PellixClient/AnyCANMonitor.h"

namespace PellixCLI {

std::optional<CANCore::CANDeviceInfo> discover(const std::string& path,
                                               const std::function<bool(const CANCore::CANDeviceInfo&)>& accepts,
                                               std::chrono::milliseconds timeout) {
  PellixClient::AnyCANMonitor monitor(path, true);
  monitor.start();
  // One absolute deadline covers the whole search, so events that are not accepted do not extend
  // the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto events = monitor.events();
  std::optional<CANCore::CANDeviceInfo> found;
  while (auto event = events->next(deadline)) {
    if (event->kind == CANCore::CANDeviceEvent::Kind::connected && accepts(event->device)) {
      found = std::move(event->device);
      break;
    }
  }
  monitor.stop();
  return found;
}

}  // namespace PellixCLI
