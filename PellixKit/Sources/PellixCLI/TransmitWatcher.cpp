/*
 * Judges whether a sent frame reached the bus, for one transmission at a time. watch() must run
 * before the frame is sent, so that a refusal is stored and pushed into the answer stream.
 * settle() then blocks until the first answer or a time limit, and the caller reads the verdict
 * from refusal() and connectionLost(). If neither is set, no failure was seen in time, which is
 * not proof of an echo.
 */
#include "PellixCLI/TransmitWatcher.h"

#include <thread>

#include "Concurrency/Thread.h"

namespace PellixCLI {

bool isEcho(const CANCore::CANFrame& received, const CANCore::CANFrame& sent) {
  return received.isTransmit && received.id == sent.id && received.isExtended == sent.isExtended &&
         received.isRemote == sent.isRemote && received.isFD == sent.isFD && received.data == sent.data;
}

void TransmitWatcher::watch(PellixClient::PellixProxyChannel& channel) {
  std::weak_ptr<TransmitWatcher> weak = weak_from_this();
  channel.setOnError([weak](const CANCore::CANError& error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard guard(self->lock_);
      // The first refusal is kept, and later ones only push another answer.
      if (!self->error_) self->error_ = error;
    }
    self->answers_->yield(Answer::refusal);
  });
}

std::optional<CANCore::CANError> TransmitWatcher::refusal() const {
  std::lock_guard guard(lock_);
  return error_;
}

bool TransmitWatcher::connectionLost() const {
  std::lock_guard guard(lock_);
  return connectionLost_;
}

void TransmitWatcher::settle(const CANCore::CANFrame& frame, PellixClient::PellixProxyChannel& channel) {
  if (refusal()) return;
  auto events = channel.events();
  if (channel.echoesOwnTransmissions()) {
    auto answers = answers_;
    {
      // The echo watch reads the channel's events until the echo or the end of the stream.
      std::jthread echoWatch([events, answers, frame](std::stop_token stop) {
        Concurrency::setThreadName("pellix.echo");
        while (auto event = events->next(stop)) {
          if (const auto* received = std::get_if<CANCore::CANFrame>(&*event); received && isEcho(*received, frame)) {
            answers->yield(Answer::echo);
            return;
          }
        }
        // next() also comes back empty when the watch is told to stop, so only a finished stream
        // counts as a lost connection.
        if (events->isFinished()) answers->yield(Answer::connectionEnded);
      });
      const auto answer = answers->next(std::chrono::steady_clock::now() + grace);
      if (answer == Answer::connectionEnded) {
        std::lock_guard guard(lock_);
        connectionLost_ = true;
      }
    }  // stops and joins the echo watch
    return;
  }
  // Without echoes silence is the good outcome, so the full wait is spent: 30 checks 10 ms apart,
  // about 300 ms by default.
  for (int i = 0; i < refusalChecks; ++i) {
    if (refusal()) return;
    std::this_thread::sleep_for(refusalCheckInterval);
  }
  if (!refusal() && events->isTerminated()) {
    std::lock_guard guard(lock_);
    connectionLost_ = true;
  }
}

}  // namespace PellixCLI
