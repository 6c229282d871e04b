#pragma once

// A cannelloni peer for tests, written from the public protocol description alone:
//   frame    = id word (u32 BE: bit31 extended, bit30 remote, bit29 error) | len (u8, bit7 = CAN FD)
//              | [FD flags u8 when bit7] | data (absent for remote frames)
//   datagram = version 2 | op code 0 (DATA) | sequence | count (u16 BE) | frames
//   TCP      = "CANNELLONIv1" both ways, then frames back to back.
// Only loopback or addresses of network namespaces the test made itself are ever used.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace CannelloniTestPeer {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr char magic[] = "CANNELLONIv1";  // 12 bytes without the terminator

struct Frame {
  std::uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  bool fd = false;
  bool bitrateSwitch = false;
  bool error = false;  ///< an error frame (SocketCAN layout); `id` holds the error class bits
  Bytes data;
  friend bool operator==(const Frame&, const Frame&) = default;
};

/// One frame as a peer sends it (FD data padded to the next valid length).
Bytes encodeFrame(const Frame& frame);
/// A data datagram with all the frames.
Bytes encodeDatagram(const std::vector<Frame>& frames, std::uint8_t sequence);
/// Frames back to back; stops at the first incomplete one (`consumed` tells how far it got).
std::vector<Frame> parseFrames(std::span<const std::uint8_t> bytes, std::size_t* consumed = nullptr);

struct Datagram {
  Bytes bytes;
  std::uint8_t version = 0;
  std::uint8_t opCode = 0;
  std::uint8_t sequence = 0;
  std::uint16_t count = 0;
  std::vector<Frame> frames;
};
/// Absent when shorter than the 5-byte header.
std::optional<Datagram> parseDatagram(std::span<const std::uint8_t> bytes);

/// A TCP peer listening on an ephemeral port; serves one client at a time on its own thread.
class TcpPeer {
 public:
  enum class Behaviour {
    handshake,       ///< reads the magic, answers it, records frames, can inject bytes
    acceptAndClose,  ///< accepts, takes the first bytes the client sends and closes
    silent,          ///< accepts and never answers
    wrongMagic,      ///< answers 12 bytes that are not the magic
    halfMagic,       ///< answers the first 6 bytes of the magic, then closes
  };

  explicit TcpPeer(Behaviour behaviour = Behaviour::handshake, std::string address = "127.0.0.1");
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  /// True once a client connected (and, for `handshake`, the handshake completed).
  bool waitForClient(Clock::duration timeout = std::chrono::seconds(10));
  /// Connections accepted so far.
  int clients() const;
  /// Bytes to the client (after the handshake). False when no client is connected.
  bool inject(std::span<const std::uint8_t> bytes);
  bool injectFrames(const std::vector<Frame>& frames);
  /// Closes the client's connection (the peer ends its stream).
  void closeClient();
  /// Resets the client's connection (RST).
  void resetClient();
  /// The 12 bytes the client sent first.
  Bytes receivedMagic() const;
  /// Bytes received after the handshake, and the frames they hold.
  Bytes received() const;
  std::vector<Frame> receivedFrames() const;
  bool waitForFrames(std::size_t count, Clock::duration timeout = std::chrono::seconds(10));
  /// True once the client closed its side (read returned 0).
  bool waitForClientClosed(Clock::duration timeout = std::chrono::seconds(10));
  /// Stops reading (the client's data then stays in the socket buffers).
  void pauseReading(bool paused);

 private:
  void run();
  bool serve(int client);  // false when stopped

  Behaviour behaviour_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int client_ = -1;
  int clients_ = 0;
  bool ready_ = false;
  bool clientClosed_ = false;
  bool paused_ = false;
  bool resetRequested_ = false;
  Bytes magic_;
  Bytes received_;
  std::thread thread_;
};

/// A UDP peer bound to an ephemeral port; records what arrives on its own thread.
class UdpPeer {
 public:
  explicit UdpPeer(std::string address = "127.0.0.1");
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  /// Sends from the peer's own port.
  bool sendTo(std::uint16_t port, std::span<const std::uint8_t> bytes);
  /// Sends from another, fresh port of the same address.
  bool sendFromOtherPort(std::uint16_t port, std::span<const std::uint8_t> bytes);
  std::vector<Datagram> received() const;
  bool waitForDatagrams(std::size_t count, Clock::duration timeout = std::chrono::seconds(10));

 private:
  void run();

  std::string address_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace CannelloniTestPeer
