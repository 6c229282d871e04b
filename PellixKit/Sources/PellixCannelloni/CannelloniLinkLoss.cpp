/*
 * Gives the reason for a lost link its user-facing text and keeps the first such reason under a
 * lock.
 */
#include "PellixCannelloni/CannelloniLinkLoss.h"

#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

std::string CannelloniLinkLoss::description() const {
  switch (kind) {
    case Kind::failed:
      return reason;
    case Kind::peerClosed:
      return moduleString("peer closed the connection");
    case Kind::pathLost:
      return moduleString("network path went away");
    case Kind::localNetworkDenied:
      return moduleString(
          "Local network access denied \u2014 allow Pellix under this machine\u2019s firewall settings");
    case Kind::malformedStream:
      return moduleString("peer sent a frame that couldn\u2019t be decoded");
  }
  // Reached only if kind holds a value outside the enumeration.
  return reason;
}

bool LinkLossBox::record(CannelloniLinkLoss loss) {
  std::lock_guard guard(lock_);
  // Test and store share one lock, so of several threads reporting at once exactly one gets true.
  if (value_) return false;
  value_ = std::move(loss);
  return true;
}

std::optional<CannelloniLinkLoss> LinkLossBox::value() const {
  std::lock_guard guard(lock_);
  return value_;
}

}  // namespace PellixCannelloni
