#pragma once
// A raw test client of the broker's socket: connect to a path, send framed messages (or any
// bytes), read and decode messages with deadlines. Not thread-safe; one test thread uses it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "PellixProtocol/Framing.h"
#include "PellixProtocol/Message.h"

namespace PellixTest {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;
  using Message = PellixProtocol::PellixMessage;

  /// Connects to the socket at `path`; `receiveBuffer` > 0 sets SO_RCVBUF first (a small
  /// buffer makes a client that never reads fill up fast). Throws std::system_error.
  explicit RawClient(const std::string& path, int receiveBuffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  /// Tries to connect; the errno of a failed connect, or 0 (then the socket is closed again).
  static int tryConnect(const std::string& path);

  /// Frames and sends one message; false when the socket refused (the broker went away).
  bool send(const Message& message);
  /// Sends bytes as they stand (to send broken frames).
  bool sendRaw(std::span<const std::uint8_t> bytes);
  /// hello with `version` (major.minor wire form) and a client name.
  bool hello(std::uint16_t version, const std::string& name);

  /// The next message, waiting at most `timeout`; nullopt on time-out or end of stream (see
  /// `closed()`).
  std::optional<Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Reads until a message satisfies `match` (earlier ones are kept in `skipped` when given).
  std::optional<Message> readUntil(const std::function<bool(const Message&)>& match,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                   std::vector<Message>* skipped = nullptr);
  template <class T>
  std::optional<T> readCase(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                            std::vector<Message>* skipped = nullptr) {
    auto message = readUntil([](const Message& m) { return m.template is<T>(); }, timeout, skipped);
    if (!message) return std::nullopt;
    return *message->template get_if<T>();
  }
  /// Every message that arrives within `window` (for "nothing more arrives" checks).
  std::vector<Message> drain(std::chrono::milliseconds window = std::chrono::milliseconds(200));
  /// Waits until the broker closes the connection (messages before it are kept in `before`).
  bool waitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5),
                    std::vector<Message>* before = nullptr);

  /// True once the broker's side ended (end of stream, reset or undecodable data).
  bool closed() const noexcept { return closed_; }
  int fd() const noexcept { return fd_; }
  /// Half-closes the client's sending side.
  void shutdownWrite();
  void close();

 private:
  bool fill(Clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  PellixProtocol::PellixFrameDecoder decoder_;
  std::vector<Message> ready_;
  std::size_t readyAt_ = 0;
};

}  // namespace PellixTest
