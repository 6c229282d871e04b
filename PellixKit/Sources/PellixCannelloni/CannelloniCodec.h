#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CANCore/CANFrame.h"

namespace PellixCannelloni {

/// Why received cannelloni bytes could not be decoded.
class CannelloniDecodeError : public std::exception {
 public:
  enum class Kind { invalid, truncated };

  static CannelloniDecodeError invalid(std::string reason);
  static CannelloniDecodeError truncated();

  Kind kind() const noexcept { return kind_; }
  /// The reason of an `invalid` error; empty for `truncated`.
  const std::string& reason() const noexcept { return reason_; }
  /// "invalid: <reason>" or "truncated".
  const std::string& description() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const CannelloniDecodeError& a, const CannelloniDecodeError& b) noexcept {
    return a.kind_ == b.kind_ && a.reason_ == b.reason_;
  }

 private:
  CannelloniDecodeError(Kind kind, std::string reason);
  Kind kind_;
  std::string reason_;
  std::string text_;
};

/// The cannelloni wire format: frames in UDP datagrams (5-byte header) or in a TCP byte stream
/// after the "CANNELLONIv1" handshake. Multi-byte fields are big-endian; identifier flags, CAN FD
/// flags and the error-frame layout are SocketCAN's.
struct CannelloniCodec {
  using Bytes = std::vector<std::uint8_t>;

  static constexpr std::uint8_t frameVersion = 2;
  static constexpr std::size_t maxDataLength = 64;
  static constexpr std::size_t maxFrameSize = 70;       ///< 4 + 1 + 1 + 64
  static constexpr std::size_t maxDatagramSize = 1472;  ///< largest datagram or TCP write sent
  static constexpr std::size_t datagramHeaderSize = 5;
  static constexpr std::size_t maxDatagramFrames = 0xFFFF;  ///< range of the count field

  static constexpr std::uint32_t extendedFlag = 0x80000000u;
  static constexpr std::uint32_t remoteFlag = 0x40000000u;
  static constexpr std::uint32_t errorFlag = 0x20000000u;
  static constexpr std::uint8_t fdLengthFlag = 0x80;
  static constexpr std::uint8_t fdFlagBitrateSwitch = 0x01;
  static constexpr std::uint8_t fdFlagErrorStateIndicator = 0x02;
  static constexpr std::uint8_t fdFlagMark = 0x04;

  /// Encoded bytes and how many of the given frames they hold.
  struct Packed {
    Bytes bytes;
    std::size_t frameCount = 0;
    friend bool operator==(const Packed&, const Packed&) = default;
  };

  static Bytes encodeFrame(const CANCore::CANFrame& frame);
  static void encodeFrame(const CANCore::CANFrame& frame, Bytes& into);
  /// CAN FD data with zeros appended up to the next valid CAN FD length (more than 64: unchanged).
  static Bytes fdPadded(std::span<const std::uint8_t> data);
  /// Frames back to back: the first always, each further one while the total stays <= maxBytes.
  static Packed encodeFrames(std::span<const CANCore::CANFrame> frames, std::size_t maxBytes);
  /// One data datagram of at most maxBytes (the first frame is always taken).
  static Packed encodeDatagram(std::span<const CANCore::CANFrame> frames, std::uint8_t sequence,
                               std::size_t maxBytes);
  /// One data datagram holding all the frames. More than 65535 frames do not fit the count
  /// field and are refused with std::length_error.
  static Bytes encodeDatagram(std::span<const CANCore::CANFrame> frames, std::uint8_t sequence);

  /// Decodes one frame at `position` and advances it; throws CannelloniDecodeError.
  static CANCore::CANEvent decodeFrame(std::span<const std::uint8_t> bytes, std::size_t& position);
  /// A SocketCAN error frame as a status event.
  static CANCore::CANStatusEvent decodeErrorFrame(std::uint32_t canID, std::span<const std::uint8_t> data);
  /// All events of one datagram, or the first error (then nothing); throws CannelloniDecodeError.
  static std::vector<CANCore::CANEvent> decodeDatagram(std::span<const std::uint8_t> datagram);
};

/// Reassembles frames from a TCP byte stream. One per connection; not used after it threw.
class CannelloniStreamDecoder {
 public:
  void append(std::span<const std::uint8_t> bytes);
  /// The next whole frame, or nothing while the buffer holds no whole frame; throws
  /// CannelloniDecodeError (the buffer is then left as it was).
  std::optional<CANCore::CANEvent> next();
  /// The bytes received and not yet decoded, oldest first.
  std::span<const std::uint8_t> buffer() const noexcept {
    return {buffer_.data() + head_, buffer_.size() - head_};
  }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
};

}  // namespace PellixCannelloni
