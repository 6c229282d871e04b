#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "CANSerial/SerialTransport.h"

namespace CANSerial {

/// A serial device opened exclusively (flock, plus TIOCEXCL where the tty supports it), raw at
/// 115200 baud, 8N1, no flow control. The descriptor is non-blocking; waits use poll together with
/// eventfds so that a stop request or `close()` wakes them at once (every wait is also bounded by
/// 200 ms). `close()` clears the exclusive mode again, so that a port a program closed can be opened
/// again by anyone, and waits for any read or write still inside a system call before it closes the
/// descriptor, so no thread ever touches a descriptor number the system has given to another file.
class PosixSerialTransport final : public SerialTransport {
 public:
  /// Throws CANException: permissionDenied("cannot open <path>") for EPERM/EACCES, deviceInUse
  /// when another holder has the port (EBUSY or the lock is taken), openFailed(errno) otherwise.
  explicit PosixSerialTransport(const std::string& path);
  ~PosixSerialTransport() override;
  PosixSerialTransport(const PosixSerialTransport&) = delete;
  PosixSerialTransport& operator=(const PosixSerialTransport&) = delete;

  void write(std::span<const std::uint8_t> data) override;
  std::vector<std::uint8_t> read(std::size_t maxLength, std::stop_token stop) override;
  void close() noexcept override;

 private:
  void enter();
  void leave() noexcept;

  int fd_ = -1;
  bool exclusive_ = false;  // TIOCEXCL was set on open: cleared again before the close
  int closeEvent_ = -1;   // readable once close has begun; never drained
  int cancelEvent_ = -1;  // written by a read's stop request; drained by the reader
  std::mutex readLock_;   // one read at a time
  std::mutex writeLock_;  // one write at a time: writes leave the port in call order
  std::mutex lock_;       // guards closed_ and users_
  std::condition_variable idle_;
  std::atomic<bool> closed_{false};
  int users_ = 0;
};

}  // namespace CANSerial
