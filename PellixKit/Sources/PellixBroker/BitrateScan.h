#pragma once
// The progress and result of a bit-rate scan: one record per rate listened at, and the verdicts
// the application reads from them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANFrame.h"

namespace PellixBroker {

struct BitrateScan {
  /// How a scan ended; every progress value carries `completed`.
  struct Outcome {
    enum class Case { refused, completed, interrupted };

    static Outcome refused(std::string reason) { return Outcome{Case::refused, std::move(reason)}; }
    static Outcome completed() { return Outcome{Case::completed, {}}; }
    static Outcome interrupted() { return Outcome{Case::interrupted, {}}; }

    Case kind = Case::completed;
    /// The user-facing reason of `refused`; empty for the other cases.
    std::string reason;

    bool isRefused() const noexcept { return kind == Case::refused; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  /// What the controller heard while listening at one rate.
  struct Attempt {
    std::int64_t bitsPerSecond = 0;
    std::uint64_t framesDecoded = 0;
    std::int64_t receiveErrors = 0;
    std::optional<CANCore::CANBusState> busState;
    std::optional<CANCore::CANBitTiming> timing;
    std::optional<CANCore::CANStatusEvent::ErrorKind> errorKind;
    /// The description of the error the adapter refused to start at this rate with.
    std::optional<std::string> refusedTheRate;

    Attempt() = default;
    explicit Attempt(std::int64_t bitsPerSecond) : bitsPerSecond(bitsPerSecond) {}

    std::int64_t id() const noexcept { return bitsPerSecond; }
    /// The rate the controller actually ran: the timing's nominal rate when reported.
    std::int64_t listenedAt() const noexcept;
    /// The controller ran more than 0.5 % away from the requested rate.
    bool ranAtAnotherRate() const noexcept;
    bool decoded() const noexcept;
    bool heardSomethingUnreadable() const noexcept;
    /// At least 5 frames and not one receive error.
    bool isConvincing() const noexcept;

    friend bool operator==(const Attempt&, const Attempt&) = default;
  };

  Outcome outcome = Outcome::completed();
  std::vector<Attempt> attempts;
  /// The rate being listened at right now; absent between rates and in the final result.
  std::optional<std::int64_t> trying;
  /// The device's configured rate when the scan began.
  std::int64_t configured = 500000;

  /// The attempt that decoded the most frames (the earliest of equals); absent when none decoded.
  std::optional<Attempt> best() const;
  /// The best attempt ran at another rate than the configured one.
  bool suggestsAChange() const;
  /// Nothing decoded, but some rate heard traffic it could not read.
  bool heardTrafficItCouldNotRead() const;

  friend bool operator==(const BitrateScan&, const BitrateScan&) = default;
};

}  // namespace PellixBroker
