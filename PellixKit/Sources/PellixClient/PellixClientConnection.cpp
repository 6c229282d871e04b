#include "PellixClient/PellixClientConnection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Concurrency/Thread.h"
#include "PellixClient/AppLauncher.h"
#include "PellixClient/ModuleText.h"
#include "PellixProtocol/PellixConstants.h"
#include "PellixProtocol/Framing.h"

extern char* program_invocation_short_name;

namespace PellixClient {

using CANCore::CANError;
using CANCore::CANException;
using PellixProtocol::PellixMessage;

namespace detail {

// One caller waiting for one answer; resumed exactly once (later answers are ignored).
template <class T>
class Waiter {
 public:
  void resume(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(value));
    }
    condition_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  std::optional<T> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!condition_.wait_for(lock, timeout, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::optional<T> value_;
};

}  // namespace detail

namespace {

template <class T>
std::shared_ptr<detail::Waiter<T>> makeWaiter() {
  return std::make_shared<detail::Waiter<T>>();
}

template <class Queue>
auto takeOldest(Queue& queue) -> typename Queue::value_type {
  if (queue.empty()) return nullptr;
  auto waiter = std::move(queue.front());
  queue.pop_front();
  return waiter;
}

std::string processName() {
  if (program_invocation_short_name && *program_invocation_short_name) return program_invocation_short_name;
  return "pellix client";
}

}  // namespace

std::shared_ptr<PellixClientConnection> PellixClientConnection::make() {
  return std::make_shared<PellixClientConnection>(Private{});
}

PellixClientConnection::PellixClientConnection(Private) : clientName_(processName()) {}

PellixClientConnection::~PellixClientConnection() {
  close();
  // The last reference may be dropped on the read thread itself (from a callback): then it
  // must not join itself; it stops reading as soon as it returns from here.
  if (readThread_.joinable()) {
    if (readThread_.get_id() == std::this_thread::get_id())
      readThread_.detach();
    else
      readThread_.join();
  }
  // A read thread that found the connection gone did not let go of the descriptor.
  if (socket_ >= 0 && !fdClosed_) ::close(socket_);
}

// ---- callbacks ----------------------------------------------------------------------------

void PellixClientConnection::setOnEvent(EventCallback callback) { onEvent_.set(std::move(callback)); }
void PellixClientConnection::setOnBusMode(BusModeCallback callback) { onBusMode_.set(std::move(callback)); }
void PellixClientConnection::setOnTransmitter(TransmitterCallback callback) { onTransmitter_.set(std::move(callback)); }
void PellixClientConnection::setOnDeviceEvent(DeviceEventCallback callback) { onDeviceEvent_.set(std::move(callback)); }
void PellixClientConnection::setOnError(ErrorCallback callback) { onError_.set(std::move(callback)); }
void PellixClientConnection::setOnClose(CloseCallback callback) { onClose_.set(std::move(callback)); }

std::string PellixClientConnection::clientName() const {
  std::lock_guard lock(lock_);
  return clientName_;
}

void PellixClientConnection::setClientName(std::string name) {
  std::lock_guard lock(lock_);
  clientName_ = std::move(name);
}

void PellixClientConnection::setHandshakeTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(lock_);
  handshakeTimeout_ = timeout;
}

// ---- state getters ------------------------------------------------------------------------

PellixSession PellixClientConnection::session() const {
  std::lock_guard lock(lock_);
  return session_;
}

std::optional<PellixProtocol::ProtocolVersion> PellixClientConnection::brokerVersion() const {
  std::lock_guard lock(lock_);
  return brokerVersion_;
}

std::optional<std::uint32_t> PellixClientConnection::transmitterID() const {
  std::lock_guard lock(lock_);
  return transmitterID_;
}

bool PellixClientConnection::isConnected() const {
  std::lock_guard lock(lock_);
  return connected_ && !closed_;
}

bool PellixClientConnection::isClosed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

bool PellixClientConnection::onReadThread() const {
  std::lock_guard lock(lock_);
  return began_ && readThreadID_ == std::this_thread::get_id();
}

void PellixClientConnection::requireNotOnReadThread(const char* request) const {
  if (onReadThread())
    throw std::logic_error(std::string("PellixClientConnection::") + request +
                           " would wait for its own read thread: do not call it from a client callback");
}

// ---- connecting ---------------------------------------------------------------------------

int PellixClientConnection::tryConnect(const std::string& path) {
  if (path.size() > PellixProtocol::PellixConstants::maxSocketPathLength) throw CANException(CANError::deviceNotFound());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw CANException(CANError::openFailed(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return fd;  // writes use MSG_NOSIGNAL: a vanished broker gives EPIPE, never SIGPIPE
  const int error = errno;
  ::close(fd);
  switch (error) {
    case EPERM:
    case EACCES:
      throw CANException(CANError::permissionDenied("can not connect Pellix"));
    case ENOENT:
    case ECONNREFUSED:
      return -1;
    default:
      throw CANException(CANError::openFailed(error));
  }
}

bool PellixClientConnection::sleepUnlessClosed(std::chrono::milliseconds duration) {
  std::unique_lock lock(lock_);
  return !closedCondition_.wait_for(lock, duration, [&] { return closed_; });
}

void PellixClientConnection::connect(const std::string& path, bool autoLaunch) {
  {
    std::lock_guard lock(lock_);
    if (closed_) throw CANException(CANError::disconnected());
    if (began_) throw CANException(CANError::notSupported("the connection is already connected"));
  }
  int fd = tryConnect(path);
  if (fd < 0) {
    if (!autoLaunch) throw CANException(CANError::deviceNotFound());
    const std::string desktopFile = std::string(PellixProtocol::PellixConstants::pellixBundleID) + ".desktop";
    switch (AppLauncher::launchApplication(desktopFile)) {
      case AppLauncher::Result::launched:
        break;
      case AppLauncher::Result::notInstalled:
        throw CANException(CANError::notSupported(moduleString("Pellix is not installed — install it to share the CAN bus")));
      case AppLauncher::Result::refused:
        throw CANException(CANError::deviceNotFound());
    }
    for (int attempt = 0; attempt < launchAttempts && fd < 0; ++attempt) {
      if (!sleepUnlessClosed(launchRetryInterval)) throw CANException(CANError::disconnected());
      try {
        fd = tryConnect(path);
      } catch (const CANException&) {
        fd = -1;
      }
    }
    if (fd < 0) throw CANException(CANError::deviceNotFound());
  }
  begin(fd);
  try {
    handshake();
  } catch (...) {
    closeAndWait();
    throw;
  }
}

void PellixClientConnection::begin(int fd) {
  std::unique_lock lock(lock_);
  if (closed_ || began_) {
    const bool wasClosed = closed_;
    lock.unlock();
    ::close(fd);
    // A connect that completes after the connection was closed (or connected by another call)
    // is dropped.
    if (wasClosed) throw CANException(CANError::disconnected());
    throw CANException(CANError::notSupported("the connection is already connected"));
  }
  began_ = true;
  fd_ = fd;
  socket_ = fd;
  connected_ = true;
  users_ += 1;  // the read thread's hold on the descriptor
  std::weak_ptr<PellixClientConnection> weak = weak_from_this();
  readThread_ = std::thread([weak, fd] {
    Concurrency::setThreadName("pellix.client");
    readLoop(weak, fd);
  });
  readThreadID_ = readThread_.get_id();
}

void PellixClientConnection::handshake() {
  auto waiter = makeWaiter<StartResult>();
  std::string name;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(lock_);
    if (ended_) throw CANException(CANError::disconnected());
    pendingHello_ = waiter;
    name = clientName_;
    timeout = handshakeTimeout_;
  }
  send(PellixMessage::Hello{PellixProtocol::PellixConstants::protocolVersion.wire(), name});
  auto answer = waiter->waitFor(timeout);
  if (!answer) {
    std::lock_guard lock(lock_);
    if (pendingHello_ == waiter) pendingHello_.reset();
    throw CANException(CANError::timedOut());
  }
  if (*answer) throw CANException(**answer);
}

// ---- reading ------------------------------------------------------------------------------

void PellixClientConnection::readLoop(const std::weak_ptr<PellixClientConnection>& weak, int fd) {
  std::vector<std::uint8_t> buffer(65536);
  PellixProtocol::PellixFrameDecoder decoder;
  for (;;) {
    // The connection is held only while bytes are handled, never across the blocking read: a
    // connection nobody refers to any more is destroyed, and its destructor closes it.
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    auto self = weak.lock();
    if (!self) return;  // the destructor (joining this thread) closes the descriptor
    bool ended = n <= 0;
    if (!ended) {
      std::vector<PellixMessage> messages;
      try {
        messages = decoder.push(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      } catch (...) {
        ended = true;
      }
      for (auto& message : messages) self->route(std::move(message));
    }
    if (ended) {
      self->releaseDescriptor();
      self->finish();
      return;
    }
    self.reset();
    // Dropping the last reference here destroyed the connection (on this thread): stop reading.
    if (weak.expired()) return;
  }
}

void PellixClientConnection::route(PellixMessage&& message) {
  using M = PellixMessage;
  if (auto* ack = message.get_if<M::HelloAck>()) {
    const auto version = PellixProtocol::ProtocolVersion::fromWire(ack->version);
    WaiterPtr<StartResult> waiter;
    {
      std::lock_guard lock(lock_);
      session_ = PellixSession{ack->sessionID, ack->sessionStart};
      brokerVersion_ = version;
      transmitterID_ = ack->transmitterID;
      waiter = std::move(pendingHello_);
      pendingHello_.reset();
    }
    if (!waiter) return;
    const auto own = PellixProtocol::PellixConstants::protocolVersion;
    if (version.major == own.major) {
      waiter->resume(std::nullopt);
    } else {
      waiter->resume(CANError::notSupported(
          moduleString("Pellix speaks protocol %@; this app speaks %@ — update the app or Pellix",
                       version.description(), own.description())));
    }
  } else if (auto* device = message.get_if<M::DeviceEvent>()) {
    if (auto cb = onDeviceEvent_.get()) (*cb)(device->event);
  } else if (auto* mode = message.get_if<M::BusMode>()) {
    if (auto cb = onBusMode_.get()) (*cb)(mode->mode, mode->bitrate, mode->bitTiming);
  } else if (auto* event = message.get_if<M::Event>()) {
    if (auto cb = onEvent_.get()) (*cb)(event->event);
  } else if (auto* stats = message.get_if<M::Statistics>()) {
    WaiterPtr<std::optional<std::optional<CANCore::CANChannelStats>>> waiter;
    {
      std::lock_guard lock(lock_);
      waiter = takeOldest(pendingStats_);
    }
    if (waiter) waiter->resume(std::optional<std::optional<CANCore::CANChannelStats>>(std::move(stats->stats)));
  } else if (auto* error = message.get_if<M::Error>()) {
    WaiterPtr<StartResult> hello;
    WaiterPtr<StartResult> start;
    WaiterPtr<std::optional<bool>> ack;
    {
      std::lock_guard lock(lock_);
      if (pendingHello_) {
        hello = std::move(pendingHello_);
        pendingHello_.reset();
      } else if (!pendingStart_.empty()) {
        start = takeOldest(pendingStart_);
      } else {
        ack = takeOldest(pendingAck_);
      }
    }
    if (hello) {
      hello->resume(error->error);
    } else if (start) {
      start->resume(error->error);
    } else if (ack) {
      ack->resume(false);
    } else if (auto cb = onError_.get()) {
      (*cb)(error->error);
    }
  } else if (auto* names = message.get_if<M::VirtualBusList>()) {
    WaiterPtr<std::optional<std::vector<std::string>>> waiter;
    {
      std::lock_guard lock(lock_);
      waiter = takeOldest(pendingList_);
    }
    if (waiter) waiter->resume(std::move(names->names));
  } else if (auto* remotes = message.get_if<M::RemoteBusList>()) {
    WaiterPtr<std::optional<std::vector<PellixProtocol::RemoteBusSummary>>> waiter;
    {
      std::lock_guard lock(lock_);
      waiter = takeOldest(pendingRemoteList_);
    }
    if (waiter) waiter->resume(std::move(remotes->buses));
  } else if (auto* rows = message.get_if<M::BusStatusList>()) {
    WaiterPtr<std::optional<std::vector<PellixProtocol::BusStatus>>> waiter;
    {
      std::lock_guard lock(lock_);
      waiter = takeOldest(pendingStatusList_);
    }
    if (waiter) waiter->resume(std::move(rows->rows));
  } else if (auto* health = message.get_if<M::BusHealthList>()) {
    WaiterPtr<std::optional<std::vector<PellixProtocol::BusHealthEntry>>> waiter;
    {
      std::lock_guard lock(lock_);
      waiter = takeOldest(pendingHealthList_);
    }
    if (waiter) waiter->resume(std::move(health->entries));
  } else if (auto* transmitter = message.get_if<M::Transmitter>()) {
    if (auto cb = onTransmitter_.get()) (*cb)(transmitter->transmitter);
  } else if (message.is<M::Ok>()) {
    WaiterPtr<StartResult> start;
    WaiterPtr<std::optional<bool>> ack;
    {
      std::lock_guard lock(lock_);
      if (!pendingStart_.empty())
        start = takeOldest(pendingStart_);
      else
        ack = takeOldest(pendingAck_);
    }
    if (start)
      start->resume(std::nullopt);
    else if (ack)
      ack->resume(true);
  }
  // Messages only a client sends are ignored.
}

void PellixClientConnection::finish() {
  WaiterPtr<StartResult> hello;
  decltype(pendingStart_) starts;
  decltype(pendingAck_) acks;
  decltype(pendingList_) lists;
  decltype(pendingRemoteList_) remoteLists;
  decltype(pendingStatusList_) statusLists;
  decltype(pendingHealthList_) healthLists;
  decltype(pendingStats_) stats;
  {
    std::lock_guard lock(lock_);
    ended_ = true;
    hello = std::move(pendingHello_);
    pendingHello_.reset();
    starts.swap(pendingStart_);
    acks.swap(pendingAck_);
    lists.swap(pendingList_);
    remoteLists.swap(pendingRemoteList_);
    statusLists.swap(pendingStatusList_);
    healthLists.swap(pendingHealthList_);
    stats.swap(pendingStats_);
  }
  if (hello) hello->resume(CANError::disconnected());
  for (auto& w : starts) w->resume(CANError::disconnected());
  for (auto& w : acks) w->resume(std::nullopt);
  for (auto& w : lists) w->resume(std::nullopt);
  for (auto& w : remoteLists) w->resume(std::nullopt);
  for (auto& w : statusLists) w->resume(std::nullopt);
  for (auto& w : healthLists) w->resume(std::nullopt);
  for (auto& w : stats) w->resume(std::nullopt);
  close();
  if (auto cb = onClose_.get()) (*cb)();
}

// ---- writing and closing ------------------------------------------------------------------

void PellixClientConnection::send(const PellixMessage& message) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = PellixProtocol::PellixFraming::frame(message);
  } catch (const std::exception& error) {
    throw CANException(CANError::protocolError(error.what()));
  }
  int fd;
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || fd_ < 0) return;
    fd = fd_;
    users_ += 1;
  }
  {
    std::lock_guard write(writeLock_);
    std::size_t offset = 0;
    while (offset < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the read thread notices the end of the connection
      offset += static_cast<std::size_t>(n);
    }
  }
  releaseDescriptor();
}

void PellixClientConnection::releaseDescriptor() {
  int toClose = -1;
  {
    std::lock_guard lock(lock_);
    users_ -= 1;
    if (users_ == 0 && closeRequested_ && !fdClosed_ && socket_ >= 0) {
      fdClosed_ = true;
      toClose = socket_;
      socket_ = -1;
    }
  }
  if (toClose >= 0) ::close(toClose);
}

void PellixClientConnection::close() {
  int toShutDown = -1;
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
    connected_ = false;
    closeRequested_ = true;
    fd_ = -1;
    if (socket_ >= 0 && !fdClosed_) {
      toShutDown = socket_;
      users_ += 1;  // hold the descriptor while shutting it down
    }
  }
  closedCondition_.notify_all();
  if (toShutDown < 0) return;
  // Ends the read thread's blocking read; the descriptor itself is closed by whoever lets go of
  // it last, so no thread ever reads or writes a closed (or reused) descriptor number.
  ::shutdown(toShutDown, SHUT_RDWR);
  releaseDescriptor();
}

void PellixClientConnection::closeAndWait() {
  close();
  std::thread thread;
  {
    std::lock_guard lock(lock_);
    if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) thread = std::move(readThread_);
  }
  if (thread.joinable()) thread.join();
}

// ---- requests -----------------------------------------------------------------------------

template <class T>
std::optional<T> PellixClientConnection::request(std::deque<WaiterPtr<std::optional<T>>>& queue,
                                                 const PellixMessage& message) {
  requireNotOnReadThread(message.name());
  auto waiter = makeWaiter<std::optional<T>>();
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || ended_) return std::nullopt;
    queue.push_back(waiter);
  }
  try {
    send(message);
  } catch (const CANException&) {
    std::lock_guard lock(lock_);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == waiter) {
        queue.erase(it);
        break;
      }
    }
    return std::nullopt;
  }
  return waiter->wait();
}

void PellixClientConnection::startChannel(std::uint64_t handle, bool echoesOwnSends) {
  requireNotOnReadThread("startChannel");
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || ended_) throw CANException(CANError::disconnected());
  }
  send(PellixMessage::OpenChannel{handle, echoesOwnSends});
  auto waiter = makeWaiter<StartResult>();
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || ended_) throw CANException(CANError::disconnected());
    pendingStart_.push_back(waiter);
  }
  send(PellixMessage::Start{});
  if (auto error = waiter->wait()) throw CANException(*error);
}

std::optional<CANCore::CANChannelStats> PellixClientConnection::statistics() {
  auto answer = request<std::optional<CANCore::CANChannelStats>>(pendingStats_, PellixMessage::RequestStatistics{});
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

std::optional<bool> PellixClientConnection::commandOutcome(const PellixMessage& message) {
  return request<bool>(pendingAck_, message);
}
bool PellixClientConnection::command(const PellixMessage& message) { return commandOutcome(message).value_or(false); }

std::optional<std::vector<std::string>> PellixClientConnection::listVirtualBusesOutcome() {
  return request<std::vector<std::string>>(pendingList_, PellixMessage::ListVirtualBuses{});
}
std::optional<std::vector<PellixProtocol::RemoteBusSummary>> PellixClientConnection::listRemoteBusesOutcome() {
  return request<std::vector<PellixProtocol::RemoteBusSummary>>(pendingRemoteList_, PellixMessage::ListRemoteBuses{});
}
std::optional<std::vector<PellixProtocol::BusStatus>> PellixClientConnection::listBusStatusOutcome() {
  return request<std::vector<PellixProtocol::BusStatus>>(pendingStatusList_, PellixMessage::ListBusStatus{});
}
std::optional<std::vector<PellixProtocol::BusHealthEntry>> PellixClientConnection::listBusHealthOutcome() {
  return request<std::vector<PellixProtocol::BusHealthEntry>>(pendingHealthList_, PellixMessage::ListBusHealth{});
}

std::vector<std::string> PellixClientConnection::listVirtualBuses() {
  return listVirtualBusesOutcome().value_or(std::vector<std::string>{});
}
std::vector<PellixProtocol::RemoteBusSummary> PellixClientConnection::listRemoteBuses() {
  return listRemoteBusesOutcome().value_or(std::vector<PellixProtocol::RemoteBusSummary>{});
}
std::vector<PellixProtocol::BusStatus> PellixClientConnection::listBusStatus() {
  return listBusStatusOutcome().value_or(std::vector<PellixProtocol::BusStatus>{});
}
std::vector<PellixProtocol::BusHealthEntry> PellixClientConnection::listBusHealth() {
  return listBusHealthOutcome().value_or(std::vector<PellixProtocol::BusHealthEntry>{});
}

}  // namespace PellixClient
