#pragma once
// A channel's event stream keeps only the newest events when its reader falls behind. What it
// drops is a receive overrun like any other: counted in the channel's meter, and reported to the
// reader with a status event that carries `receiveOverrun`.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "CANCore/CANChannelStats.h"
#include "CANCore/CANFrame.h"
#include "Concurrency/AsyncStream.h"

namespace CANCore {

/// Yields a channel's events into its stream and accounts for every event the stream drops. One
/// reporter belongs to the one producer of a stream (not shared between threads).
class CANEventLossReporter {
 public:
  using Stream = Concurrency::AsyncStream<CANEvent>;

  /// Yields `event`. Every event the stream drops for it counts as one overrun in `meter` (at
  /// `asOfNanos`). After a drop the reader is told with an overrun status event, at most once per
  /// stream-limit events, so that the last report of a burst is still buffered when the reader
  /// catches up. False once the stream has ended.
  bool yield(Stream& stream, CANEvent event, CANStatsMeter& meter, std::uint64_t asOfNanos);

  /// As above, for a reader whose counter is kept elsewhere: the loss is counted in `dropped()`
  /// only.
  bool yield(Stream& stream, CANEvent event);

  /// Events the stream dropped so far.
  std::uint64_t dropped() const noexcept { return dropped_; }

  /// The status event that reports lost events.
  static CANStatusEvent overrunReport();

 private:
  bool yield(Stream& stream, CANEvent event, CANStatsMeter* meter, std::uint64_t asOfNanos);
  void count(std::size_t dropped, CANStatsMeter* meter, std::uint64_t asOfNanos);

  std::uint64_t dropped_ = 0;
  std::size_t sinceReport_ = std::numeric_limits<std::size_t>::max();
};

}  // namespace CANCore
