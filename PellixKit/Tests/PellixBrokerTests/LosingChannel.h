#pragma once
// A remote channel whose link ends with a reason: the peer closed the connection.

#include <optional>

#include "FakeChannel.h"
#include "PellixCannelloni/CannelloniLinkLoss.h"

namespace BrokerFakes {

class LosingChannel : public FakeChannel, public PellixCannelloni::LinkLossReporting {
 public:
  std::optional<PellixCannelloni::CannelloniLinkLoss> linkLoss() const override {
    return PellixCannelloni::CannelloniLinkLoss::peerClosed();
  }
};

}  // namespace BrokerFakes
