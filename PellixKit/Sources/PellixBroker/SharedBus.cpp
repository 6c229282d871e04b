/*
 * Folds a bus's frames, errors and state changes into its record. Acknowledgement errors are
 * counted twice: clearTraffic zeroes one count, while the other lasts as long as the record. The
 * analyser and the reconnect state have resets of their own, so clearing traffic leaves both
 * untouched.
 */
#include "PellixBroker/SharedBus.h"

namespace PellixBroker {

SharedBus::SharedBus(CANCore::CANDeviceInfo info_, BusKind kind_,
                     std::optional<PellixCannelloni::CannelloniConfig> remoteConnection_, ChannelMaker makeChannel_,
                     double firstSeen_)
    : info(std::move(info_)),
      kind(kind_),
      makeChannel(std::move(makeChannel_)),
      remoteConnection(std::move(remoteConnection_)),
      meter(1.0, CANCore::CANFrame::StuffingModel::worstCase),
      analyser(CANCore::CANMode::normal),
      firstSeen(firstSeen_) {}

void SharedBus::cancelReconnect() {
  if (reconnectTask) reconnectTask.cancel();
  reconnectTask = {};
  lastError.reset();
  linkLostAt.reset();
}

void SharedBus::resetHealth(CANCore::CANMode mode_) {
  analyser = CANCore::CANBusHealth(mode_);
  latchedHint.reset();
}

void SharedBus::clearTraffic() {
  idsSeen.clear();
  idsSeenSaturated = false;
  transmitEchoes = 0;
  lastFrameAt.reset();
  onBusSince.reset();
  lastNamedError.reset();
  acknowledgementErrors = 0;
  txErrorPeak = 0;
  lastSeenState.reset();
}

void SharedBus::noteFrame(const CANCore::CANFrame& frame, std::uint64_t atNanos) {
  lastFrameAt = atNanos;
  if (idsSeenSaturated) return;
  // Bit 31 keeps the two formats apart: standard 0x123 is stored as 0x123, extended 0x123 as
  // 0x80000123.
  idsSeen.insert(frame.isExtended ? (frame.id | 0x80000000u) : frame.id);
  if (idsSeen.size() >= idsSeenLimit) idsSeenSaturated = true;
}

void SharedBus::noteError(CANCore::CANStatusEvent::ErrorKind kind_, std::uint64_t atNanos) {
  lastNamedError = std::make_pair(kind_, atNanos);
  if (kind_ == CANCore::CANStatusEvent::ErrorKind::acknowledgement) {
    ++acknowledgementErrors;
    ++acknowledgementErrorsSeen;
    lastAcknowledgementErrorAt = atNanos;
  } else {
    lastBusErrorAt = atNanos;
  }
}

void SharedBus::noteState(CANCore::CANBusState state, std::uint64_t atNanos) {
  // Only the change into bus-off counts, so repeated bus-off reports add one. clearTraffic empties
  // lastSeenState, so a bus-off after it counts again.
  if (state == CANCore::CANBusState::busOff && lastSeenState != CANCore::CANBusState::busOff) {
    ++busOffsSeen;
    lastBusOffAt = atNanos;
    txErrorPeak = 0;
  }
  lastSeenState = state;
}

bool SharedBus::hasStartedSubscriber() const {
  for (const auto& [id, subscription] : subscriptions)
    if (subscription->started) return true;
  return false;
}

}  // namespace PellixBroker
