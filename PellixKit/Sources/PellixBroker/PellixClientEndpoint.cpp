#include "PellixBroker/PellixClientEndpoint.h"

#include "PellixProtocol/Framing.h"

namespace PellixBroker {

struct SharedMessage::State {
  explicit State(PellixProtocol::PellixMessage m) : message(std::move(m)) {}
  const PellixProtocol::PellixMessage message;
  std::mutex lock;
  std::shared_ptr<const std::vector<std::uint8_t>> framed;
};

SharedMessage::SharedMessage(PellixProtocol::PellixMessage message)
    : state_(std::make_shared<State>(std::move(message))) {}

const PellixProtocol::PellixMessage& SharedMessage::message() const noexcept { return state_->message; }

std::shared_ptr<const std::vector<std::uint8_t>> SharedMessage::framed() const {
  // A lock rather than std::call_once: glibc's once makes a wake-up system call whenever it
  // runs its function, and the broker frames one shared message per bus event it fans out.
  std::lock_guard guard(state_->lock);
  if (!state_->framed) {
    state_->framed = std::make_shared<const std::vector<std::uint8_t>>(PellixProtocol::PellixFraming::frame(state_->message));
  }
  return state_->framed;
}

PellixProtocol::PellixTransmitter PellixClientEndpoint::transmitter() const {
  return PellixProtocol::PellixTransmitter{transmitterID(), clientName(), processID()};
}

}  // namespace PellixBroker
