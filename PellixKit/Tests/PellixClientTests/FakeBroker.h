#pragma once
// A scripted broker on a real Unix-domain socket in a temporary directory: it decodes what a
// client sends and lets each test answer (or not) as a real broker would not do on demand.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PellixProtocol/Framing.h"
#include "PellixProtocol/Message.h"
#include "PellixProtocol/PellixConstants.h"
#include "TestSupport/Polling.h"
#include "TestSupport/TempDir.h"

namespace PellixTesting {

/// One client connection as the fake broker sees it.
class FakeClient {
 public:
  explicit FakeClient(int fd) : fd_(fd) {}
  ~FakeClient() { closeNow(); }

  void send(const PellixProtocol::PellixMessage& message) { sendRaw(PellixProtocol::PellixFraming::frame(message)); }
  void sendRaw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(writeLock_);
    if (fd_ < 0) return;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n <= 0) return;
      offset += static_cast<std::size_t>(n);
    }
  }
  /// Ends the connection (the client sees end of stream).
  void closeNow() {
    std::lock_guard lock(writeLock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }
  void releaseDescriptor() {
    std::lock_guard lock(writeLock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex writeLock_;
  int fd_;
};

/// handler(client, message) runs on the connection's own thread for each message received.
class FakeBroker {
 public:
  using Handler = std::function<void(FakeClient&, const PellixProtocol::PellixMessage&)>;

  explicit FakeBroker(Handler handler, std::string path = {}) : handler_(std::move(handler)) {
    path_ = path.empty() ? dir_ / "broker.sock" : std::move(path);
    listenFD_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path - 1));
    ::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFD_, 16);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeBroker() {
    stopping_ = true;
    ::shutdown(listenFD_, SHUT_RDWR);
    acceptThread_.join();
    ::close(listenFD_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(lock_);
      for (auto& client : clients_) client->closeNow();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (auto& client : clients_) client->releaseDescriptor();
    ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }

  /// Every message received so far, in order, from all connections.
  std::vector<PellixProtocol::PellixMessage> received() const {
    std::lock_guard lock(lock_);
    return received_;
  }
  /// Waits (up to `timeout`) until `predicate(received())` holds.
  bool waitUntil(const std::function<bool(const std::vector<PellixProtocol::PellixMessage>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return predicate(received_); });
  }
  std::size_t connectionCount() const {
    std::lock_guard lock(lock_);
    return clients_.size();
  }
  /// Waits until a connection has ended on the broker's side (the client closed it).
  bool waitForClientEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ > 0; });
  }

  /// The standard answer to a hello: version 2.8, session 42 at 1e9 s, transmitter 7.
  static void answerHello(FakeClient& client, std::uint16_t version = 0x0208) {
    client.send(PellixProtocol::PellixMessage::HelloAck{version, 42, 1.0e9, 7u});
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      auto client = std::make_shared<FakeClient>(fd);
      std::lock_guard lock(lock_);
      clients_.push_back(client);
      threads_.emplace_back([this, client] { readLoop(*client); });
    }
  }

  void readLoop(FakeClient& client) {
    PellixProtocol::PellixFrameDecoder decoder;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      const ssize_t n = ::read(client.fd(), buffer.data(), buffer.size());
      if (n <= 0) break;
      std::vector<PellixProtocol::PellixMessage> messages;
      try {
        messages = decoder.push(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      } catch (...) {
        break;
      }
      for (auto& message : messages) {
        {
          std::lock_guard lock(lock_);
          received_.push_back(message);
        }
        changed_.notify_all();
        if (handler_) handler_(client, message);
      }
    }
    {
      std::lock_guard lock(lock_);
      ++ended_;
    }
    changed_.notify_all();
  }

  TempDir dir_;
  Handler handler_;
  std::string path_;
  int listenFD_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeClient>> clients_;
  std::vector<std::thread> threads_;
  std::vector<PellixProtocol::PellixMessage> received_;
  int ended_ = 0;
};


/// Counts of this process's threads of the client library itself (its read thread, the
/// monitor's connect thread and the launcher's reaper) and of its open descriptors, to show
/// that nothing is left behind. The shared runtime and offload pools start and retire threads on
/// their own schedule and are left out. A thread ends a moment after it let go of its
/// connection, so callers poll for the count to come back.
inline std::size_t threadCount() {
  std::size_t n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "pellix.client" || name == "pellix.connect" || name == "pellix.reaper") ++n;
  }
  return n;
}
inline std::size_t descriptorCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace PellixTesting
