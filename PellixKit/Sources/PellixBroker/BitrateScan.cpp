/*
 * Turns the counts recorded at each rate into verdicts. The scan-wide answers build on the
 * per-attempt tests through best(), so a refused attempt neither wins nor counts as traffic.
 */
#include "PellixBroker/BitrateScan.h"

#include <cstdlib>

namespace PellixBroker {

using ErrorKind = CANCore::CANStatusEvent::ErrorKind;

std::int64_t BitrateScan::Attempt::listenedAt() const noexcept {
  return timing ? timing->nominal.bitsPerSecond() : bitsPerSecond;
}

bool BitrateScan::Attempt::ranAtAnotherRate() const noexcept {
  // Without a reported timing there is nothing to compare, and a zero rate would break the
  // division. For 500000 requested, 498000 gives 0.004 (false) and 495000 gives 0.01 (true).
  if (!timing || bitsPerSecond <= 0) return false;
  const double requested = static_cast<double>(bitsPerSecond);
  const double difference = static_cast<double>(listenedAt()) - requested;
  return (difference < 0 ? -difference : difference) / requested > 0.005;
}

bool BitrateScan::Attempt::decoded() const noexcept { return !refusedTheRate && framesDecoded > 0; }

bool BitrateScan::Attempt::heardSomethingUnreadable() const noexcept {
  if (refusedTheRate || framesDecoded != 0) return false;
  if (receiveErrors > 0) return true;
  // An absent errorKind equals none of these, so a silent bus yields false.
  return errorKind == ErrorKind::bit || errorKind == ErrorKind::stuff || errorKind == ErrorKind::form ||
         errorKind == ErrorKind::crc;
}

bool BitrateScan::Attempt::isConvincing() const noexcept {
  return !refusedTheRate && framesDecoded >= 5 && receiveErrors == 0;
}

std::optional<BitrateScan::Attempt> BitrateScan::best() const {
  const Attempt* found = nullptr;
  // The strict comparison keeps the first of two attempts with 40 frames each.
  for (const auto& attempt : attempts)
    if (attempt.decoded() && (!found || attempt.framesDecoded > found->framesDecoded)) found = &attempt;
  if (!found) return std::nullopt;
  return *found;
}

bool BitrateScan::suggestsAChange() const {
  auto winner = best();
  return winner && winner->listenedAt() != configured;
}

bool BitrateScan::heardTrafficItCouldNotRead() const {
  // One frame decoded at any rate outweighs errors heard at the others.
  if (best()) return false;
  for (const auto& attempt : attempts)
    if (attempt.heardSomethingUnreadable()) return true;
  return false;
}

}  // namespace PellixBroker
