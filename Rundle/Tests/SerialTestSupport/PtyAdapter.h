#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace SerialTesting {

/// A pseudo-terminal pair on which a test plays the adapter: the device opens the slave by its
/// path, the test reads and writes the master. The slave starts canonical, so the test writes
/// nothing before the transport has put the port into raw mode (that is, before the device was
/// opened).
class PtyAdapter {
 public:
  PtyAdapter() {
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path_ = name;
  }
  ~PtyAdapter() {
    hangUp();
    if (slave_ >= 0) ::close(slave_);
  }
  PtyAdapter(const PtyAdapter&) = delete;
  PtyAdapter& operator=(const PtyAdapter&) = delete;

  const std::string& path() const noexcept { return path_; }

  /// Writes every byte to the device; false when the master is gone.
  bool send(const std::vector<std::uint8_t>& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(std::string_view text) const { return send(std::vector<std::uint8_t>(text.begin(), text.end())); }

  /// Reads until `count` bytes came from the device, or nothing more arrives for `quiet` (a hang).
  std::vector<std::uint8_t> receive(std::size_t count, std::chrono::milliseconds quiet = std::chrono::seconds(10)) const {
    std::vector<std::uint8_t> out;
    while (out.size() < count) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) break;
      std::uint8_t buffer[512];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
  std::string receiveText(std::size_t count) const {
    const auto bytes = receive(count);
    return std::string(bytes.begin(), bytes.end());
  }

  /// Unplugs the adapter: the device's reads see a hang-up.
  void hangUp() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace SerialTesting
