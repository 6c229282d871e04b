#pragma once
// Helpers shared by the broker's source files (not part of the module's interface).

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "CANCore/CANChannel.h"
#include "CANCore/CANError.h"
#include "Concurrency/Offload.h"
#include "PellixBroker/Broker.h"

// g++ 12 reports a mismatched new/delete for Asio's coroutine frames (their allocation and
// deallocation functions belong together; a known false positive of its coroutine lowering).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace PellixBroker::detail {

/// Awaits `body()` in the awaiting coroutine itself (which keeps `body` alive meanwhile).
template <class T, class F>
asio::awaitable<T> awaitInline(F body) {
  if constexpr (std::is_void_v<T>) {
    co_await body();
  } else {
    co_return co_await body();
  }
}

/// Runs `body` (a callable returning an awaitable) on the strand and resumes the awaiting
/// coroutine on its own executor. A caller already on the strand (a connection's dispatch task)
/// runs it in place: no hop through the scheduler and back for every client request.
template <class T, class F>
asio::awaitable<T> onStrand(const Concurrency::Strand& strand, F body) {
  if (strand.running_in_this_thread()) return awaitInline<T>(std::move(body));
  return asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

/// A caller's cancellation on its way to the broker's strand: requested from the caller's thread,
/// delivered (emitted) on the strand only.
struct CancellationHandOver {
  std::atomic<bool> requested{false};
  bool delivered = false;            // on the strand
  asio::cancellation_signal signal;  // emitted on the strand
  /// On the strand: emits a requested cancellation, once.
  void deliver() {
    if (delivered || !requested.load(std::memory_order_acquire)) return;
    delivered = true;
    signal.emit(asio::cancellation_type::terminal);
  }
};

/// As `onStrand`, for an operation its caller may cancel. Asio would wire the caller's cancellation
/// straight into the operation, so that it is emitted on the caller's thread while the operation
/// reads it on the strand. Here the caller's cancellation is handed to the strand and emitted
/// there; one that came before the operation began there is emitted as it begins.
template <class T, class F>
asio::awaitable<T> onStrandCancellable(Concurrency::Strand strand, F body) {
  if (strand.running_in_this_thread()) co_return co_await awaitInline<T>(std::move(body));
  auto handOver = std::make_shared<CancellationHandOver>();
  asio::cancellation_state callerState = co_await asio::this_coro::cancellation_state;
  if (callerState.cancelled() != asio::cancellation_type::none) handOver->requested = true;
  asio::cancellation_slot callerSlot = callerState.slot();
  if (callerSlot.is_connected()) {
    callerSlot.assign([handOver, strand](asio::cancellation_type) {
      handOver->requested.store(true, std::memory_order_release);
      asio::post(strand, [handOver] { handOver->deliver(); });
    });
  }
  auto onTheStrand = [handOver, body = std::move(body)]() mutable -> asio::awaitable<T> {
    co_await asio::this_coro::throw_if_cancelled(false);
    handOver->deliver();
    co_return co_await body();
  };
  co_return co_await asio::co_spawn(strand, std::move(onTheStrand),
                                    asio::bind_cancellation_slot(handOver->signal.slot(), asio::use_awaitable));
}

/// The refusals a retry cannot change: the device said no to the bus, the rate or the mode.
inline bool isPermanent(const CANCore::CANError& error) {
  using Kind = CANCore::CANError::Kind;
  return error.kind == Kind::notSupported || error.kind == Kind::bitrateNotSupported ||
         error.kind == Kind::modeNotSupported;
}

/// Seconds to a duration for sleeps; negative or not finite counts as 0.
inline std::chrono::nanoseconds secondsToNanos(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return std::chrono::nanoseconds(0);
  constexpr double limit = 9.0e18;
  const double nanos = seconds * 1e9;
  return std::chrono::nanoseconds(nanos >= limit ? static_cast<std::int64_t>(limit) : static_cast<std::int64_t>(nanos));
}

/// The error a call threw, as a `CANError`; `fallback` for any other exception.
inline CANCore::CANError errorOf(std::exception_ptr failure, CANCore::CANError fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const CANCore::CANException& e) {
    return e.error();
  } catch (...) {
  }
  return fallback;
}

/// The bit rate of a timing's segments: clock / (brp × (1 + tseg1 + tseg2)), 0 when the
/// divisor is not positive or overflows.
inline std::int64_t segmentsBitsPerSecond(const CANCore::CANBitTimingSegments& s) {
  std::int64_t quanta = 0;
  std::int64_t divisor = 0;
  if (__builtin_add_overflow(s.tseg1, s.tseg2, &quanta) || __builtin_add_overflow(quanta, std::int64_t{1}, &quanta) ||
      __builtin_mul_overflow(quanta, s.brp, &divisor) || divisor <= 0)
    return 0;
  return s.clockHz / divisor;
}

/// Closes a channel off the strand (a close may wait for the device).
inline asio::awaitable<void> closeOffStrand(std::shared_ptr<CANCore::CANChannel> channel) {
  // Closures with captures are named, never temporaries inside a co_await expression: g++ 12
  // destroys those twice.
  auto call = [channel] { channel->close(); };
  co_await Concurrency::offload(std::move(call));
}

// A bus that lives in software (virtual or remote): configurable rate, classic frames, normal
// mode only, no filtering or statistics of its own.
inline CANCore::CANDeviceInfo softwareBusInfo(std::string name, std::string model, std::uint64_t handle) {
  CANCore::CANDeviceInfo info;
  info.name = std::move(name);
  info.model = std::move(model);
  info.handle = handle;
  info.capabilities.bitrateIsConfigurable = true;
  info.capabilities.supportsCANFD = false;
  info.capabilities.modes = {CANCore::CANMode::normal};
  info.capabilities.filtering = CANCore::CANFilterSupport::unsupported;
  info.capabilities.reportsStatistics = false;
  return info;
}

}  // namespace PellixBroker::detail
