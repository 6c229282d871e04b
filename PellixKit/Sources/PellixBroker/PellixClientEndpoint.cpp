#include "PellixBroker/PellixClientEndpoint.h"

#include <atomic>

#include "PellixProtocol/Framing.h"

namespace PellixBroker {

struct SharedMessage::State {
  explicit State(PellixProtocol::PellixMessage m) : message(std::move(m)) {}
  const PellixProtocol::PellixMessage message;
  std::mutex lock;
  std::vector<std::uint8_t> framed;  // set once, under the lock
  std::atomic<bool> isFramed{false};
};

SharedMessage::SharedMessage(PellixProtocol::PellixMessage message)
    : state_(std::make_shared<State>(std::move(message))) {}

const PellixProtocol::PellixMessage& SharedMessage::message() const noexcept { return state_->message; }

std::span<const std::uint8_t> SharedMessage::framed() const {
  // Every recipient after the first finds the bytes without taking the lock. A lock rather than
  // std::call_once for the first: glibc's once makes a wake-up system call whenever it runs its
  // function, and the broker frames one shared message per bus event it fans out.
  if (state_->isFramed.load(std::memory_order_acquire)) return state_->framed;
  std::lock_guard guard(state_->lock);
  if (!state_->isFramed.load(std::memory_order_relaxed)) {
    state_->framed = PellixProtocol::PellixFraming::frame(state_->message);
    state_->isFramed.store(true, std::memory_order_release);
  }
  return state_->framed;
}

PellixProtocol::PellixTransmitter PellixClientEndpoint::transmitter() const {
  return PellixProtocol::PellixTransmitter{transmitterID(), clientName(), processID()};
}

}  // namespace PellixBroker
