#pragma once
// A remote bus's reachability as the broker reports it.

#include <optional>
#include <string>
#include <utility>

#include "PellixProtocol/Payloads.h"

namespace PellixBroker {

/// A remote bus's reachability as probes and traffic settle it.
class RemoteReachability {
 public:
  enum class Case { unreachable, unknown, reachable };

  static RemoteReachability unreachable(std::string reason) { return {Case::unreachable, std::move(reason)}; }
  static RemoteReachability unknown() { return {Case::unknown, {}}; }
  static RemoteReachability reachable() { return {Case::reachable, {}}; }

  Case kind() const noexcept { return case_; }
  bool isUnreachable() const noexcept { return case_ == Case::unreachable; }
  bool isReachable() const noexcept { return case_ == Case::reachable; }
  /// The payload of `unreachable`; absent for the other cases.
  std::optional<std::string> reason() const {
    return case_ == Case::unreachable ? std::optional<std::string>(reason_) : std::nullopt;
  }
  /// The wire's reachability (the reason is not carried).
  PellixProtocol::BusReachability wire() const noexcept;

  friend bool operator==(const RemoteReachability&, const RemoteReachability&) = default;

 private:
  RemoteReachability(Case c, std::string reason) : case_(c), reason_(std::move(reason)) {}
  Case case_ = Case::unknown;
  std::string reason_;
};

}  // namespace PellixBroker
