/*
 * Opens a serial terminal for exclusive use in raw mode at 115200 baud and moves bytes through a
 * non-blocking descriptor, waiting in poll. Reads and writes are serialized separately, so one of
 * each can run at once, and both register as users while they touch the descriptors. Closing sets
 * a flag, signals an eventfd that wakes the waits, and releases the descriptors only when no user
 * is left. A stop token ends a read through a second eventfd.
 */
#include "CANSerial/PosixSerialTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "CANCore/CANError.h"
#include "Platform/Cancellation.h"

namespace CANSerial {
namespace {

using CANCore::CANError;
using CANCore::CANException;

// Longest single wait; after it the loops look at their flags again even if no event arrived.
constexpr int pollMillis = 200;

[[noreturn]] void disconnected() { throw CANException(CANError::disconnected()); }

void signal(int eventFd) noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd, &one, sizeof one);
}

// Reading resets the eventfd's counter to zero. Only the cancel event is drained; the close event
// stays readable so that every waiter sees it.
void drain(int eventFd) noexcept {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(eventFd, &value, sizeof value);
}

}  // namespace

PosixSerialTransport::PosixSerialTransport(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == EPERM || e == EACCES) throw CANException(CANError::permissionDenied("cannot open " + path));
    if (e == EBUSY) throw CANException(CANError::deviceInUse());
    throw CANException(CANError::openFailed(e));
  }
  bool exclusive = false;
  // The destructor does not run when a constructor throws, so each failure after the open must
  // release the descriptor here. The flag is captured by reference because it is set later.
  auto failWith = [fd, &exclusive](CANError error) {
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    throw CANException(std::move(error));
  };
  // flock refuses a second holder for everyone (root ignores TIOCEXCL); TIOCEXCL additionally keeps
  // out programs that do not lock, where the tty supports it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    failWith(e == EWOULDBLOCK ? CANError::deviceInUse() : CANError::openFailed(e));
  }
  if (::ioctl(fd, TIOCEXCL) == 0) {
    exclusive = true;
  } else if (errno != ENOTTY) {
    failWith(CANError::openFailed(errno));
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) failWith(CANError::openFailed(errno));
  ::cfmakeraw(&tio);  // also VMIN 1, VTIME 0: an empty non-blocking read gives EAGAIN, not 0
  if (::cfsetspeed(&tio, B115200) != 0) failWith(CANError::openFailed(errno));
  // CSIZE is a mask over the size bits, so it must be cleared before CS8 is set. The result is 8
  // data bits, no parity, one stop bit and no hardware flow control.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) failWith(CANError::openFailed(errno));

  closeEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  cancelEvent_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closeEvent_ < 0 || cancelEvent_ < 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    if (closeEvent_ >= 0) ::close(closeEvent_);
    if (cancelEvent_ >= 0) ::close(cancelEvent_);
    failWith(CANError::openFailed(e));
  }
  fd_ = fd;
  exclusive_ = exclusive;
}

PosixSerialTransport::~PosixSerialTransport() { close(); }

void PosixSerialTransport::enter() {
  std::lock_guard guard(lock_);
  // Checked under the lock that close holds when it sets the flag, so a caller is either counted
  // before close waits or refused. Each successful enter needs one leave.
  if (closed_.load()) disconnected();
  ++users_;
}

void PosixSerialTransport::leave() noexcept {
  std::lock_guard guard(lock_);
  if (--users_ == 0 && closed_.load()) idle_.notify_all();
}

void PosixSerialTransport::close() noexcept {
  std::unique_lock guard(lock_);
  if (closed_.exchange(true)) return;
  signal(closeEvent_);  // wakes every wait at once
  // The wait releases the lock, which lets the remaining users get through leave.
  idle_.wait(guard, [&] { return users_ == 0; });
  // The exclusive mode belongs to the terminal, not to this descriptor: it would outlive the close
  // while anyone else keeps the terminal open, and refuse every later open but root's.
  if (exclusive_) ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  ::close(closeEvent_);
  ::close(cancelEvent_);
  fd_ = closeEvent_ = cancelEvent_ = -1;
}

void PosixSerialTransport::write(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // Held for the whole buffer, so the bytes of two writers never mix, even when the terminal takes
  // them in parts.
  std::lock_guard serial(writeLock_);
  enter();
  struct Leave {
    PosixSerialTransport* self;
    ~Leave() { self->leave(); }
  } leaveOnExit{this};

  const std::uint8_t* next = data.data();
  std::size_t remaining = data.size();
  while (remaining > 0) {
    if (closed_.load()) disconnected();
    const ssize_t n = ::write(fd_, next, remaining);
    if (n > 0) {
      next += n;
      remaining -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) disconnected();
    if (errno == EINTR) continue;
    if (errno != EAGAIN) disconnected();
    // The output queue is full. A timeout falls through to another write attempt.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {closeEvent_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      disconnected();
    }
    if (fds[1].revents != 0) disconnected();
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) disconnected();
  }
}

std::vector<std::uint8_t> PosixSerialTransport::read(std::size_t maxLength, std::stop_token stop) {
  if (maxLength == 0) throw std::invalid_argument("PosixSerialTransport::read: maxLength must be above 0");
  std::lock_guard serial(readLock_);
  enter();
  struct Leave {
    PosixSerialTransport* self;
    ~Leave() { self->leave(); }
  } leaveOnExit{this};

  std::atomic<bool> cancelled{false};
  // If stop was already requested, the callback runs right here and the first loop check throws.
  // Being declared after leaveOnExit, it is unregistered before leave runs, so close cannot
  // release the event under a running callback.
  std::stop_callback onStop(stop, [&] {
    cancelled.store(true);
    signal(cancelEvent_);  // valid: close waits for this read before closing it
  });
  std::vector<std::uint8_t> buffer(maxLength, 0);
  while (true) {
    if (cancelled.load()) {
      drain(cancelEvent_);
      throw Platform::OperationCancelled();
    }
    if (closed_.load()) disconnected();
    pollfd fds[3] = {{fd_, POLLIN, 0}, {closeEvent_, POLLIN, 0}, {cancelEvent_, POLLIN, 0}};
    const int ready = ::poll(fds, 3, pollMillis);
    if (ready < 0) {
      if (errno == EINTR) continue;
      disconnected();
    }
    if (ready == 0) continue;
    // Looked at before the data, so bytes still waiting at close are not delivered.
    if (fds[1].revents != 0) disconnected();
    if (fds[2].revents != 0) {
      drain(cancelEvent_);  // a stale wake-up of an earlier read, or ours: the loop top decides
      continue;
    }
    // Data that arrived before a hang-up is still delivered; the read after it reports the end.
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) disconnected();
      continue;
    }
    const ssize_t n = ::read(fd_, buffer.data(), maxLength);
    if (n > 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (n == 0) disconnected();
    if (errno == EAGAIN || errno == EINTR) continue;
    disconnected();
  }
}

}  // namespace CANSerial
