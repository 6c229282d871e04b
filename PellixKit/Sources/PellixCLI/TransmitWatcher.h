#pragma once
// Judging one transmission of `pellixctl send`: wait briefly for the broker's echo of the frame,
// a refusal, or the end of a grace period, whichever comes first.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "CANCore/CANError.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/AsyncStream.h"
#include "PellixClient/PellixProxyChannel.h"

namespace PellixCLI {

/// The received frame is the broker's copy of the sent one: marked as transmitted, with the same
/// identifier, extended/remote/FD flags and data (bit-rate switch, error state, timestamps and
/// transmitter are not compared).
bool isEcho(const CANCore::CANFrame& received, const CANCore::CANFrame& sent);

class TransmitWatcher : public std::enable_shared_from_this<TransmitWatcher> {
 public:
  enum class Answer { refusal, echo, graceOver, connectionEnded };

  std::chrono::milliseconds grace{300};
  /// Without echoes (a broker older than 2.2): refusals are looked for this often, this far apart.
  int refusalChecks = 30;
  std::chrono::milliseconds refusalCheckInterval{10};

  static std::shared_ptr<TransmitWatcher> make() { return std::make_shared<TransmitWatcher>(); }

  /// Installs the watcher as the channel's error callback (held weakly).
  void watch(PellixClient::PellixProxyChannel& channel);
  /// The first refusal the broker reported.
  std::optional<CANCore::CANError> refusal() const;
  /// Returns when the transmission of `frame` can be judged: the refusal, the echo, the grace
  /// period's end, or the end of the connection (then connectionLost() is true).
  void settle(const CANCore::CANFrame& frame, PellixClient::PellixProxyChannel& channel);
  /// The channel's connection ended before the frame was confirmed.
  bool connectionLost() const;

 private:
  mutable std::mutex lock_;
  std::optional<CANCore::CANError> error_;
  bool connectionLost_ = false;
  std::shared_ptr<Concurrency::AsyncStream<Answer>> answers_ =
      Concurrency::AsyncStream<Answer>::make(Concurrency::Buffering::unbounded);
};

}  // namespace PellixCLI
