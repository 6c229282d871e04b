#pragma once
// A client endpoint that records every message the broker delivers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PellixBroker/PellixClientEndpoint.h"

namespace BrokerFakes {

class RecordingEndpoint : public PellixBroker::PellixClientEndpoint {
 public:
  /// Ids count from 1 << 40 so they never meet a real connection's.
  static std::shared_ptr<RecordingEndpoint> make(std::string name = "test",
                                                 std::optional<PellixProtocol::ProtocolVersion> version =
                                                     PellixProtocol::PellixConstants::protocolVersion);
  RecordingEndpoint(std::uint64_t id, std::string name, std::optional<PellixProtocol::ProtocolVersion> version);

  std::uint64_t id() const override { return id_; }
  void deliver(const PellixProtocol::PellixMessage& message) override;
  void deliverShared(const PellixBroker::SharedMessage& message) override;
  std::string clientName() const override;
  std::optional<PellixProtocol::ProtocolVersion> peerVersion() const override { return version_; }
  std::optional<std::int32_t> processID() const override { return 4242; }
  void closeAfterFlush() override;

  std::vector<PellixProtocol::PellixMessage> messages() const;
  std::size_t messageCount() const;
  /// Forgets what was recorded so far.
  void clear();
  int closeAfterFlushCount() const;
  /// How many deliveries came framed through `deliverShared` (fan-out).
  int sharedDeliveries() const;
  /// The framed bytes of each `deliverShared`, in order (the very buffers, to compare identity;
  /// they live as long as this endpoint or until `clear`).
  std::vector<std::span<const std::uint8_t>> framedBuffers() const;
  /// Waits until `predicate(messages())` holds; false after `timeout`.
  bool waitFor(const std::function<bool(const std::vector<PellixProtocol::PellixMessage>&)>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  /// Messages of one kind, in order.
  template <class T>
  std::vector<T> all() const {
    std::vector<T> result;
    for (const auto& message : messages())
      if (const auto* value = message.get_if<T>()) result.push_back(*value);
    return result;
  }

 private:
  const std::uint64_t id_;
  const std::string name_;
  const std::optional<PellixProtocol::ProtocolVersion> version_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<PellixProtocol::PellixMessage> messages_;
  int closes_ = 0;
  int shared_ = 0;
  std::vector<PellixBroker::SharedMessage> framed_;  // kept for their bytes
};

}  // namespace BrokerFakes
