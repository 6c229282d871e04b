/*
 * Reduces the broker's reachability to the wire's three values; the reason text is dropped, so
 * busStatusRow reads it separately through reason().
 */
#include "PellixBroker/RemoteReachability.h"

namespace PellixBroker {

PellixProtocol::BusReachability RemoteReachability::wire() const noexcept {
  switch (case_) {
    case Case::unreachable:
      return PellixProtocol::BusReachability::unreachable;
    case Case::reachable:
      return PellixProtocol::BusReachability::reachable;
    case Case::unknown:
      break;
  }
  return PellixProtocol::BusReachability::unknown;
}

}  // namespace PellixBroker
