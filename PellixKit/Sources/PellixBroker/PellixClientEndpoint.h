#pragma once
// What the broker needs of a connected client program.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/Message.h"
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixBroker {

/// One message meant for several recipients: encoded and framed at most once, the same bytes
/// handed to every recipient. Cheap to copy (shared state). Thread-safe.
class SharedMessage {
 public:
  explicit SharedMessage(PellixProtocol::PellixMessage message);

  const PellixProtocol::PellixMessage& message() const noexcept;
  /// The framed bytes (4-byte big-endian length, then the encoded message), made on the first
  /// call; every later call, on this message or a copy, gives the same bytes, which live as long
  /// as any copy. Throws what `PellixProtocol::PellixFraming::frame` throws for a message the
  /// wire cannot carry.
  std::span<const std::uint8_t> framed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// A connected client as the broker sees it. The broker calls every member on its own strand;
/// `deliver` and `closeAfterFlush` must return at once, never waiting for the client.
/// The socket server's connection is the one real conformer; tests use recording fakes.
class PellixClientEndpoint {
 public:
  virtual ~PellixClientEndpoint() = default;

  /// Unique among the process's endpoints and stable for the endpoint's life.
  virtual std::uint64_t id() const = 0;
  /// Queues one message for the client and returns at once; messages reach the client in the
  /// order of the calls (including `deliverShared` calls).
  virtual void deliver(const PellixProtocol::PellixMessage& message) = 0;
  /// Queues a message that is sent to several clients (fan-out of bus events). A connection
  /// overrides it to queue `message.framed()` as it stands; the default delivers the message.
  virtual void deliverShared(const SharedMessage& message) { deliver(message.message()); }
  /// The client program's name from its hello; empty by default.
  virtual std::string clientName() const { return {}; }
  /// The protocol version the client announced; by default the broker's own version.
  virtual std::optional<PellixProtocol::ProtocolVersion> peerVersion() const {
    return PellixProtocol::PellixConstants::protocolVersion;
  }
  /// The client's process ID when known.
  virtual std::optional<std::int32_t> processID() const { return std::nullopt; }
  /// Ends the client's connection once everything delivered so far has been written.
  virtual void closeAfterFlush() {}

  /// The low 32 bits of `id()`: the identifier the client's frames carry.
  std::uint32_t transmitterID() const { return static_cast<std::uint32_t>(id() & 0xFFFFFFFFu); }
  /// How other clients are told about this one.
  PellixProtocol::PellixTransmitter transmitter() const;
};

using EndpointPtr = std::shared_ptr<PellixClientEndpoint>;

}  // namespace PellixBroker
