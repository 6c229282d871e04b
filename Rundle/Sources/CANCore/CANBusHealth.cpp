/*
 * Watches a channel's events for patterns that point to a bus fault and returns a hint when one is
 * recognised. Frames and status events feed shared state: a received frame holds back the bitrate
 * hint, and the last reported bus state picks the wording of the repeated-frame hint. Events must
 * arrive in order, since frames and error counters are compared with their predecessors. A
 * detector that has fired sets a flag and stays quiet while it is set. The hint is then turned
 * into text through a localisation key.
 */
#include "CANCore/CANBusHealth.h"

#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"

namespace CANCore {

namespace {

// Identical back-to-back frames: same identifier, format, remote and FD flags and data, with
// device timestamps no more than the gap apart and not going back.
bool continuesRun(const CANFrame& previous, const CANFrame& frame) {
  // Without both timestamps the gap cannot be measured, so such frames do not extend a run.
  if (!previous.timestamp || !frame.timestamp) return false;
  // A device clock that jumps back ends the run instead of yielding a meaningless gap.
  if (*frame.timestamp < *previous.timestamp) return false;
  if (*frame.timestamp - *previous.timestamp > CANBusHealth::maxGapMicros) return false;
  return previous.id == frame.id && previous.isExtended == frame.isExtended && previous.isRemote == frame.isRemote &&
         previous.isFD == frame.isFD && previous.bitrateSwitch == frame.bitrateSwitch && previous.data == frame.data;
}

}  // namespace

std::optional<CANBusHealth::Hint> CANBusHealth::observe(const CANEvent& event) {
  if (const auto* frame = std::get_if<CANFrame>(&event)) return observeFrame(*frame);
  return observeStatus(std::get<CANStatusEvent>(event));
}

std::optional<CANBusHealth::Hint> CANBusHealth::observeFrame(const CANFrame& frame) {
  // Leaves before any state changes, so the channel's own frames neither prove that the bus is
  // readable nor break a run of received ones.
  if (frame.isTransmit) return std::nullopt;
  sawValidFrame_ = true;

  std::optional<Hint> hint;
  if (previousFrame_ && continuesRun(*previousFrame_, frame)) {
    ++identicalRun_;
    // The three variants share one flag, so a later change of bus state does not bring a second
    // hint for the repetition. Listen-only is tested first and wins over bus-off.
    if (identicalRun_ >= identicalRunThreshold && !firedRetransmissionStorm_) {
      firedRetransmissionStorm_ = true;
      if (mode_ == CANMode::listenOnly)
        hint = Hint::listenOnlyPreventsAcknowledgement;
      else if (busState_ == CANBusState::busOff)
        hint = Hint::busOffPreventsAcknowledgement;
      else
        hint = Hint::likelyRetransmissionStorm;
    }
  } else {
    // The frame that breaks a run is itself the first of the next one, hence 1 and not 0.
    identicalRun_ = 1;
  }
  // Replaced on each received frame, so the gap is measured between neighbours and a run as a
  // whole may last far longer than the permitted gap.
  previousFrame_ = frame;
  return hint;
}

std::optional<CANBusHealth::Hint> CANBusHealth::observeStatus(const CANStatusEvent& status) {
  // A status without a bus state keeps the last known one.
  if (status.busState) busState_ = status.busState;
  // Must come before the mismatch test, so that transmit errors in this very event already rule
  // that hint out.
  if (status.txErrors && *status.txErrors > 0) sawTransmit_ = true;

  // Tests the state carried by this event, not the remembered one: an event with counters alone
  // cannot trigger the hint. When it fires, the method returns before the counters below are
  // stored.
  if (!firedBitrateMismatch_ && !sawValidFrame_ &&
      (status.busState == CANBusState::passive || status.busState == CANBusState::busOff) && status.rxErrors &&
      *status.rxErrors > 0 && !sawTransmit_) {
    firedBitrateMismatch_ = true;
    return Hint::likelyBitrateMismatch;
  }

  if (!status.rxErrors || !status.txErrors) return std::nullopt;
  const std::int64_t rx = *status.rxErrors;
  const std::int64_t tx = *status.txErrors;

  std::optional<Hint> hint;
  if (lastTxErrors_ && lastRxErrors_) {
    // Rising receive errors or falling transmit errors restart the climb, even if the other
    // counter moved the opposite way. From tx 16, rx 0 to tx 24, rx 8 the sum goes back to 0.
    if (*lastRxErrors_ < rx || tx < *lastTxErrors_) {
      transmitErrorClimb_ = 0;
    } else if (tx > *lastTxErrors_) {
      // Rises add up over events: tx 0, 8, 16 with rx steady gives 16, and an unchanged tx keeps
      // the sum. An overflow counts as having reached the threshold.
      std::int64_t rise = 0;
      if (__builtin_sub_overflow(tx, *lastTxErrors_, &rise) ||
          __builtin_add_overflow(transmitErrorClimb_, rise, &transmitErrorClimb_))
        transmitErrorClimb_ = transmitClimbThreshold;
    }
    if (!firedNoAcknowledgement_ && transmitErrorClimb_ >= transmitClimbThreshold) {
      firedNoAcknowledgement_ = true;
      hint = Hint::likelyNoAcknowledgement;
    }
  }
  // The first pair of counters just sets the baseline, so errors already present at that point do
  // not count as a climb.
  lastTxErrors_ = tx;
  lastRxErrors_ = rx;
  return hint;
}

// The English text doubles as the lookup key, so rewording it changes the key as well. A %d must
// stay in step with the argument that message() passes.
std::string_view CANBusHealth::englishKey(Hint hint) noexcept {
  switch (hint) {
    case Hint::likelyBitrateMismatch:
      return "receive errors are climbing with tx=0 and no valid frames decoded — this adapter hears traffic it "
             "can’t read. Suspect a bitrate mismatch (try another rate), or swapped CAN-H/L / missing 120Ω "
             "termination.";
    case Hint::likelyRetransmissionStorm:
      return "the same frame is repeating back-to-back at line rate (%d+ identical frames with no inter-frame gap) "
             "— the transmitter isn’t seeing acknowledgements and is auto-retransmitting. The bus can read them "
             "fine, so error counters stay clean; suspect missing or incorrect 120Ω termination, or another "
             "wiring/ACK fault.";
    case Hint::listenOnlyPreventsAcknowledgement:
      return "the same frame is repeating back-to-back at line rate (%d+ identical frames with no inter-frame gap) "
             "— the transmitter isn’t seeing acknowledgements, and this channel is in listen-only, so it is not "
             "providing one (an acknowledgement is a transmission). CAN needs at least two participating nodes: if "
             "nothing else on this bus acknowledges, nothing can transmit successfully. Reopen in normal mode — a "
             "channel that never sends still puts no traffic on the bus — or, if other nodes are present, check "
             "120Ω termination and the ACK path.";
    case Hint::busOffPreventsAcknowledgement:
      return "the same frame is repeating back-to-back at line rate (%d+ identical frames with no inter-frame gap) "
             "— the transmitter isn’t seeing acknowledgements, and this adapter’s controller has gone bus-off, so "
             "it is not providing one (a bus-off controller is detached from the bus and transmits nothing). "
             "Restart the channel to rejoin the bus — but bus-off follows ~32 consecutive failed transmissions, so "
             "find what caused those first (wrong bitrate, missing 120Ω termination, or no other node "
             "acknowledging) or it will latch again.";
    case Hint::likelyNoAcknowledgement:
      return "this channel’s transmit error counter is climbing (%d+ with no successful transmission) while its "
             "receive counter stays put — it is transmitting and nothing is acknowledging. A CAN transmission needs "
             "a second working node to acknowledge it: check that something else on this bus is powered and "
             "awake, that it is at the same bit rate, and that 120Ω termination and CAN-H/L wiring are intact. A "
             "transmit path that never reaches the bus at all looks identical from here.";
  }
  return {};
}

std::string CANBusHealth::message(Hint hint) {
  const std::string_view key = englishKey(hint);
  switch (hint) {
    case Hint::likelyBitrateMismatch:
      return Localization::text(Strings::domain, key);
    case Hint::likelyNoAcknowledgement:
      return Localization::format(Strings::domain, key, transmitClimbThreshold);
    // Covers the three repeated-frame hints, whose texts take the run length. A new hint would
    // land here too and needs its own case if its text takes another number or none.
    default:
      return Localization::format(Strings::domain, key, identicalRunThreshold);
  }
}

std::string_view caseName(CANBusHealth::Hint hint) noexcept {
  switch (hint) {
    case CANBusHealth::Hint::likelyBitrateMismatch: return "likelyBitrateMismatch";
    case CANBusHealth::Hint::likelyRetransmissionStorm: return "likelyRetransmissionStorm";
    case CANBusHealth::Hint::listenOnlyPreventsAcknowledgement: return "listenOnlyPreventsAcknowledgement";
    case CANBusHealth::Hint::busOffPreventsAcknowledgement: return "busOffPreventsAcknowledgement";
    case CANBusHealth::Hint::likelyNoAcknowledgement: return "likelyNoAcknowledgement";
  }
  // Reached for a value outside the enumerators, which gives an empty name.
  return {};
}

}  // namespace CANCore
