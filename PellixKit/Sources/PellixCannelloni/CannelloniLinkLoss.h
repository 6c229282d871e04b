#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace PellixCannelloni {

/// Why a remote channel's link ended.
struct CannelloniLinkLoss {
  enum class Kind { failed, peerClosed, pathLost, localNetworkDenied, malformedStream };

  Kind kind = Kind::failed;
  std::string reason;  ///< `failed` only: a finished text

  static CannelloniLinkLoss failed(std::string reason) { return {Kind::failed, std::move(reason)}; }
  static CannelloniLinkLoss peerClosed() { return {Kind::peerClosed, {}}; }
  static CannelloniLinkLoss pathLost() { return {Kind::pathLost, {}}; }
  static CannelloniLinkLoss localNetworkDenied() { return {Kind::localNetworkDenied, {}}; }
  static CannelloniLinkLoss malformedStream() { return {Kind::malformedStream, {}}; }

  /// `failed`: its reason unchanged; the other cases: their text in the user's language.
  std::string description() const;

  friend bool operator==(const CannelloniLinkLoss&, const CannelloniLinkLoss&) = default;
};

/// Keeps the first reason recorded; later ones are dropped. Safe from any thread.
class LinkLossBox {
 public:
  LinkLossBox() = default;
  LinkLossBox(const LinkLossBox&) = delete;
  LinkLossBox& operator=(const LinkLossBox&) = delete;

  /// Stores `loss` when the box is empty; true when it was stored.
  bool record(CannelloniLinkLoss loss);
  std::optional<CannelloniLinkLoss> value() const;

 private:
  mutable std::mutex lock_;
  std::optional<CannelloniLinkLoss> value_;
};

/// A channel that can tell why its event stream ended.
class LinkLossReporting {
 public:
  virtual ~LinkLossReporting() = default;
  /// Absent until the link ended by itself, then the first reason recorded. Any thread.
  virtual std::optional<CannelloniLinkLoss> linkLoss() const = 0;
};

}  // namespace PellixCannelloni
