#include "PellixBroker/ServerSocketFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace PellixBroker {

namespace {

bool makeAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether something accepts connections on the socket at `path`. A non-blocking connect never
// waits: a full backlog (EAGAIN) still means a live listener.
bool somebodyListens(const std::string& path, int& error) {
  sockaddr_un address{};
  if (!makeAddress(path, address)) {
    error = EINVAL;
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return true;  // cannot tell: never replace what might be a live broker's socket
  }
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  error = result == 0 ? 0 : errno;
  ::close(fd);
  if (result == 0) return true;
  return !(error == ECONNREFUSED || error == ENOENT);
}

}  // namespace

ServerPathState inspectSocketPath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? ServerPathState::absent : ServerPathState::foreignFile;
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return ServerPathState::foreignFile;
  int error = 0;
  if (somebodyListens(path, error)) return ServerPathState::liveSocket;
  return error == ENOENT ? ServerPathState::absent : ServerPathState::staleSocket;
}

int clearSocketPath(const std::string& path) {
  switch (inspectSocketPath(path)) {
    case ServerPathState::absent:
      return 0;
    case ServerPathState::liveSocket:
      return EADDRINUSE;
    case ServerPathState::foreignFile:
      return EEXIST;
    case ServerPathState::staleSocket:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
      return 0;
  }
  return EEXIST;
}

ServerBindResult bindSocketFile(int fd, const std::string& path) {
  ServerBindResult result;
  sockaddr_un address{};
  if (!makeAddress(path, address)) {
    result.error = path.size() >= sizeof address.sun_path ? ENAMETOOLONG : EINVAL;
    return result;
  }
  // The socket inode's own mode is what bind gives the file (less the umask): set both, so the
  // file never exists with wider permissions, whatever other threads do with the umask meanwhile.
  (void)::fchmod(fd, 0600);
  mode_t previous = ::umask(077);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bindError = errno;
  ::umask(previous);
  if (bound != 0) {
    result.error = bindError;
    return result;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    result.error = errno;
    return result;
  }
  result.identity = {info.st_dev, info.st_ino};
  if (::chmod(path.c_str(), 0600) != 0) {
    result.error = errno;
    removeSocketFile(path, result.identity);
    return result;
  }
  return result;
}

bool removeSocketFile(const std::string& path, const ServerSocketIdentity& identity) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISSOCK(info.st_mode) || info.st_dev != identity.device || info.st_ino != identity.inode) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace PellixBroker
