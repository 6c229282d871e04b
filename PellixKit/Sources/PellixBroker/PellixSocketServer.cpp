#include "PellixBroker/PellixSocketServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "Concurrency/MemoryReserve.h"
#include "Concurrency/Thread.h"
#include "PellixBroker/ModuleText.h"
#include "PellixBroker/PellixConnection.h"
#include "PellixProtocol/PellixConstants.h"

namespace PellixBroker {

namespace {

constexpr int kBacklog = 16;
// A pause before accepting again when the process or the system is out of descriptors or memory.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Closes a descriptor unless released.
class ScopedFD {
 public:
  explicit ScopedFD(int fd) : fd_(fd) {}
  ~ScopedFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFD(const ScopedFD&) = delete;
  ScopedFD& operator=(const ScopedFD&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// --- ServerConnections ---------------------------------------------------------------------------

ServerConnections::ServerConnections() : wakeFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServerConnections::~ServerConnections() {
  if (wakeFD >= 0) ::close(wakeFD);
}

void ServerConnections::wake() noexcept {
  if (wakeFD >= 0) (void)::eventfd_write(wakeFD, 1);
}

// --- PellixServerError ---------------------------------------------------------------------------

PellixServerError::PellixServerError(Kind kind, int error, std::string path)
    : kind_(kind), error_(error), path_(std::move(path)) {
  text_ = description();
}

std::string PellixServerError::description() const {
  switch (kind_) {
    case Kind::socketFailed:
      return moduleFormat("socket() failed (errno %d)", error_);
    case Kind::bindFailed:
      return moduleFormat("bind(%1$@) failed (errno %2$d)", path_, error_);
    case Kind::listenFailed:
      return moduleFormat("listen() failed (errno %d)", error_);
    case Kind::pathTooLong:
      return moduleFormat("socket path too long: %@", path_);
  }
  return {};
}

// --- PellixSocketServer --------------------------------------------------------------------------

PellixSocketServer::PellixSocketServer(std::string path, std::shared_ptr<Broker> broker)
    : path_(std::move(path)), broker_(std::move(broker)), shared_(std::make_shared<ServerConnections>()) {}

PellixSocketServer::~PellixSocketServer() { stop(); }

void PellixSocketServer::start() {
  {
    std::lock_guard lock(shared_->lock);
    if (listenFD_ >= 0) return;
  }
  // Non-blocking: the accept thread waits in poll() and accepts only what is there.
  ScopedFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) throw PellixServerError::socketFailed(errno);
  if (path_.size() > PellixProtocol::PellixConstants::maxSocketPathLength) {
    throw PellixServerError::pathTooLong(path_);
  }
  // The default path's folder is a private per-user directory that only the server creates.
  auto location = PellixProtocol::PellixConstants::socketLocation();
  if (location.privateDirectory && location.path == path_) {
    if (auto error = PellixProtocol::createPrivateDirectory(*location.privateDirectory, ::geteuid())) {
      throw PellixServerError::bindFailed(error.value(), path_);
    }
  }
  if (int error = clearSocketPath(path_); error != 0) throw PellixServerError::bindFailed(error, path_);
  auto bound = bindSocketFile(fd.get(), path_);
  if (bound.error != 0) throw PellixServerError::bindFailed(bound.error, path_);
  if (::listen(fd.get(), kBacklog) != 0) {
    int error = errno;
    removeSocketFile(path_, bound.identity);
    throw PellixServerError::listenFailed(error);
  }
  // A previous run's accept thread was joined by stop().
  if (acceptThread_.joinable()) acceptThread_.join();
  boundFile_ = bound.identity;
  int listening = fd.release();
  {
    std::lock_guard lock(shared_->lock);
    listenFD_ = listening;
    shared_->stopping = false;
  }
  acceptThread_ = std::thread([this, listening] {
    Concurrency::setThreadName("pellix.accept");
    acceptLoop(listening);
  });
}

void PellixSocketServer::acceptLoop(int listenFD) {
  const int wakeFD = shared_->wakeFD;
  for (;;) {
    pollfd waits[2] = {{listenFD, POLLIN, 0}, {wakeFD, POLLIN, 0}};
    const int ready = ::poll(waits, wakeFD >= 0 ? 2 : 1, wakeFD >= 0 ? -1 : static_cast<int>(kAcceptRetryPause.count()));
    {
      std::lock_guard lock(shared_->lock);
      if (shared_->stopping) return;
    }
    if (wakeFD >= 0 && ready > 0 && (waits[1].revents & POLLIN) != 0) {
      eventfd_t ignored = 0;
      (void)::eventfd_read(wakeFD, &ignored);
    }
    // Finished connections are joined as soon as they end: their thread stacks go back at once.
    reapRetired();
    if (ready <= 0 || waits[0].revents == 0) continue;
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
      {
        std::lock_guard lock(shared_->lock);
        if (shared_->stopping) return;
      }
      // Out of descriptors, buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM), or anything
      // unexpected: pause, then accept again. The loop ends only when the server stops.
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    {
      std::lock_guard lock(shared_->lock);
      if (shared_->stopping) {
        ::close(fd);
        return;
      }
    }
    if (!Concurrency::MemoryReserve::replenish()) {
      // Memory ran short and the reserve cannot be had back yet: the client is refused, so that
      // what is left serves the clients there are.
      ::close(fd);
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    if (!serve(fd)) {
      // Out of memory or threads: the client was dropped. Serve the next one once resources
      // return (finished connections keep being reaped meanwhile).
      std::this_thread::sleep_for(kAcceptRetryPause);
    }
  }
}

bool PellixSocketServer::serve(int fd) {
  std::shared_ptr<PellixConnection> connection;
  try {
    connection = PellixConnection::make(fd, broker_, shared_);
  } catch (const std::exception&) {
    return false;  // the socket was closed with the half-made connection
  }
  // Listed before it starts: its reader may answer the client before this thread gets here again.
  try {
    std::lock_guard lock(shared_->lock);
    if (shared_->stopping) return true;  // never started: the socket closes with the connection
    // Room for this connection in `retired` once it is listed: leaving never allocates.
    const std::size_t needed = shared_->connections.size() + shared_->retired.size() + 1;
    if (shared_->retired.capacity() < needed) shared_->retired.reserve(std::max(needed, 2 * shared_->retired.capacity()));
    shared_->connections.insert(connection);
  } catch (const std::exception&) {
    return false;  // out of memory: never started, the socket closes with the connection
  }
  bool lateForStop = false;
  try {
    // Whatever of it did start is ended again, and the socket closes once its threads have.
    connection->start();
    std::lock_guard lock(shared_->lock);
    lateForStop = shared_->stopping;
  } catch (const std::exception&) {
    {
      std::lock_guard lock(shared_->lock);
      shared_->connections.erase(connection);
    }
    connection->abort();
    connection->join();
    return false;
  }
  if (lateForStop) {
    // Started while stop() ran (stop() joins this thread before it ends the connections it took
    // from the list): it must not outlive the stop.
    connection->abort();
    connection->join();
  }
  return true;
}

void PellixSocketServer::reapRetired() {
  // One at a time, moved out without allocating (the vector keeps its reserved room); joined
  // outside the lock. A finished connection's threads are returning: the join is short.
  for (;;) {
    std::shared_ptr<PellixConnection> finished;
    {
      std::lock_guard lock(shared_->lock);
      auto& retired = shared_->retired;
      auto it = std::find_if(retired.begin(), retired.end(), [](const auto& c) { return c->threadsFinished(); });
      if (it == retired.end()) return;
      std::swap(*it, retired.back());
      finished = std::move(retired.back());
      retired.pop_back();
    }
    finished->join();
  }
}

void PellixSocketServer::stop() {
  int listening = -1;
  std::unordered_set<std::shared_ptr<PellixConnection>> connections;
  std::vector<std::shared_ptr<PellixConnection>> retired;
  {
    std::lock_guard lock(shared_->lock);
    shared_->stopping = true;
    listening = std::exchange(listenFD_, -1);
    connections.swap(shared_->connections);
  }
  if (listening >= 0) ::shutdown(listening, SHUT_RDWR);
  shared_->wake();
  if (acceptThread_.joinable() && acceptThread_.get_id() != std::this_thread::get_id()) acceptThread_.join();
  if (listening >= 0) ::close(listening);
  {
    // Taken only now: the accept loop may have put connections back while it reaped.
    std::lock_guard lock(shared_->lock);
    retired.swap(shared_->retired);
  }
  for (auto& connection : connections) connection->abort();
  for (auto& connection : connections) connection->join();
  for (auto& connection : retired) {
    connection->abort();
    connection->join();
  }
  if (boundFile_) {
    removeSocketFile(path_, *boundFile_);
    boundFile_.reset();
  }
}

std::size_t PellixSocketServer::connectionCount() const {
  std::lock_guard lock(shared_->lock);
  return shared_->connections.size();
}

std::vector<std::shared_ptr<PellixConnection>> PellixSocketServer::connections() const {
  std::lock_guard lock(shared_->lock);
  return {shared_->connections.begin(), shared_->connections.end()};
}

}  // namespace PellixBroker
