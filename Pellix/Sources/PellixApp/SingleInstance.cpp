/*
 * Holds an flock on an open descriptor, so the kernel drops the lock when the process ends, even
 * by a crash.
 */
#include "PellixApp/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace PellixApp {

std::string SingleInstance::lockPathFor(const std::string& socketPath) {
  const auto slash = socketPath.rfind('/');
  // "/a/b.sock" gives "/a", "/b.sock" gives "/", and a bare name gives ".".
  const std::string folder = slash == std::string::npos ? "." : socketPath.substr(0, slash == 0 ? 1 : slash);
  return folder + (folder.back() == '/' ? "" : "/") + "com.larkmoor.Pellix.lock";
}

SingleInstance::Outcome SingleInstance::acquire(const std::string& lockPath) {
  // A repeated call succeeds without looking at its path.
  if (fd_ >= 0) return Outcome::acquired;
  // O_NOFOLLOW: a link planted in place of the lock file is never followed.
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Outcome::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return error == EWOULDBLOCK ? Outcome::heldElsewhere : Outcome::unavailable;
  }
  fd_ = fd;
  return Outcome::acquired;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace PellixApp
