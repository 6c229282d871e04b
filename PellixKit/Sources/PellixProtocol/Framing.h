#pragma once
// Messages on the socket: each is preceded by its length as four bytes, most significant first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "PellixProtocol/MappedAllocator.h"
#include "PellixProtocol/Message.h"
#include "PellixProtocol/PellixProtocolError.h"

namespace PellixProtocol {

struct PellixFraming {
  static constexpr std::size_t headerLength = 4;

  // The 4-byte big-endian length of the encoded message, then the encoded message. Encode once
  // and hand the same bytes to every recipient. Throws PellixEncodingError when a value does
  // not fit its field, or when the encoded message is longer than any reader accepts
  // (PellixFrameDecoder::maxFrameLength).
  static std::vector<std::uint8_t> frame(const PellixMessage& message);
  // Appends the framed message to `out` (for example an outbox buffer shared by several
  // messages). On PellixEncodingError `out` is left as it was.
  static void appendFrame(const PellixMessage& message, std::vector<std::uint8_t>& out);
};

// Cuts messages out of a byte stream received in chunks of any size. One decoder belongs to one
// connection's reader; it is not shared between threads.
class PellixFrameDecoder {
 public:
  // The longest payload a frame may announce: 16 MiB. Exactly this is accepted.
  static constexpr std::uint32_t maxFrameLength = 0x1000000;

  // Appends the bytes and returns every message that is now complete, in stream order. Throws
  // PellixProtocolError when a frame announces more than maxFrameLength (as soon as its four
  // length bytes are in, before any payload is waited for: truncated) or a complete frame does
  // not decode. After a throw nothing of that call is returned and the decoder stays failed:
  // every later call throws the same error at once, without buffering more bytes.
  std::vector<PellixMessage> push(std::span<const std::uint8_t> bytes);
  // The same, appending the messages to `out` so that a reader can reuse one vector (and its
  // memory) for every read. On a throw `out` is left as it was before the call.
  void push(std::span<const std::uint8_t> bytes, std::vector<PellixMessage>& out);

  // Bytes received and not yet consumed by a complete message.
  std::size_t bufferedBytes() const noexcept { return buffer_.size(); }
  // Memory held for them. It grows with a frame that arrives in pieces (at most to that frame's
  // length) and is given back once the frame is decoded, so that an idle connection that once
  // received a large frame holds no more than `retainedCapacity`.
  std::size_t bufferCapacity() const noexcept { return buffer_.capacity(); }
  static constexpr std::size_t retainedCapacity = 128u * 1024u;
  // The error that ended decoding, if any.
  const std::optional<PellixProtocolError>& failure() const noexcept { return failure_; }

 private:
  void reserveFor(std::size_t incoming);

  // Mapped once large: the memory of a large frame goes back to the system when it is freed.
  std::vector<std::uint8_t, MappedAllocator<std::uint8_t>> buffer_;
  std::optional<PellixProtocolError> failure_;
};

}  // namespace PellixProtocol
