/*
 * Runs the client end of a Unix-domain socket to the broker: requests go out from the caller's
 * thread, and one read thread per connection decodes what comes back. connect opens the socket,
 * launching the application if asked and needed, then begin starts the read thread and handshake
 * exchanges the hello. A request queues a waiter, sends its message and blocks until route, on the
 * read thread, answers the oldest waiter of the matching queue; other messages go to callbacks on
 * that thread. lock_ guards the connection state, writeLock_ keeps frames whole, and users_ counts
 * who still needs the descriptor. A closed connection can't be connected again.
 */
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
#include "PellixProtocol/SocketIO.h"

extern char* program_invocation_short_name;

namespace PellixClient {

using CANCore::CANError;
using CANCore::CANException;
using PellixProtocol::PellixMessage;

namespace {

// Joins several lambdas into one visitor for std::visit by inheriting all their call operators. A
// lambda for an exact type is preferred over a generic one, which is how route can end with a
// catch-all.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string processName() {
  if (program_invocation_short_name && *program_invocation_short_name) return program_invocation_short_name;
  return "pellix client";
}

}  // namespace

// The object must be owned by a shared_ptr: begin gives the read thread a weak_ptr from
// weak_from_this, and with an empty one the read loop would stop at its first pass.
std::shared_ptr<PellixClientConnection> PellixClientConnection::make() {
  return std::make_shared<PellixClientConnection>(Private{});
}

PellixClientConnection::PellixClientConnection(Private) : clientName_(processName()) {}

// The read thread holds no strong reference while it blocks, so this can run while it is still
// reading. The shutdown in close wakes it, it finds the weak pointer expired and returns without
// giving up its hold in users_. That count then never reaches zero, which is why the descriptor is
// closed here at the end.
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

// handshake copies the name when it starts, so a later change no longer reaches the broker. The
// same goes for the timeout below.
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

// Becomes true in begin, before the handshake has finished, so during connect it does not yet mean
// that the broker accepted the hello.
bool PellixClientConnection::isConnected() const {
  std::lock_guard lock(lock_);
  return connected_ && !closed_;
}

bool PellixClientConnection::isClosed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

// Compares with a stored id instead of readThread_, because closeAndWait moves the thread object
// away while the thread may still be running.
bool PellixClientConnection::onReadThread() const {
  std::lock_guard lock(lock_);
  return began_ && readThreadID_ == std::this_thread::get_id();
}

// Answers are delivered by the read thread, so a callback that waited for one would block the very
// thread that has to bring it.
void PellixClientConnection::requireNotOnReadThread(const char* request) const {
  if (onReadThread())
    throw std::logic_error(std::string("PellixClientConnection::") + request +
                           " would wait for its own read thread: do not call it from a client callback");
}

// ---- connecting ---------------------------------------------------------------------------

int PellixClientConnection::tryConnect(const std::string& path) {
  // Protects the memcpy below. maxSocketPathLength has to stay under the size of sun_path, so that
  // the zeroed structure keeps a terminating null after the path.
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
    // No socket file, or one nobody listens on, means the broker isn't running. That gives -1
    // rather than an exception, so connect can decide to launch it.
    case ENOENT:
    case ECONNREFUSED:
      return -1;
    default:
      throw CANException(CANError::openFailed(error));
  }
}

// Returns true when the full time passed and false as soon as close sets closed_, so closing the
// connection cuts a retry pause short. The predicate also covers spurious wake-ups and a close
// that came before the wait.
bool PellixClientConnection::sleepUnlessClosed(std::chrono::milliseconds duration) {
  std::unique_lock lock(lock_);
  return !closedCondition_.wait_for(lock, duration, [&] { return closed_; });
}

// Blocks until the hello is answered or something fails. lock_ is not held while connecting or
// launching, so the test at the top only fails early; begin repeats it before taking the
// descriptor.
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
    // The application needs time to create its socket, so each attempt comes after a pause. At
    // most this waits launchAttempts times launchRetryInterval, plus the attempts themselves.
    for (int attempt = 0; attempt < launchAttempts && fd < 0; ++attempt) {
      if (!sleepUnlessClosed(launchRetryInterval)) throw CANException(CANError::disconnected());
      try {
        fd = tryConnect(path);
      } catch (const CANException&) {
        // While the application starts up, errors that would end a direct connect count as not
        // ready yet.
        fd = -1;
      }
    }
    if (fd < 0) throw CANException(CANError::deviceNotFound());
  }
  begin(fd);
  try {
    handshake();
  } catch (...) {
    // By now the read thread is running. Waiting for it means that, unless this is called on the
    // read thread itself, it has stopped before the caller sees the exception.
    closeAndWait();
    throw;
  }
}

void PellixClientConnection::begin(int fd) {
  // Held until the thread id is stored. The new thread may already be running, but a callback
  // asking onReadThread has to wait for the lock and so finds the id set.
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
  // A strong reference in the thread would keep the connection alive for as long as the socket
  // stays open, and its destructor could not run.
  std::weak_ptr<PellixClientConnection> weak = weak_from_this();
  readThread_ = std::thread([weak, fd] {
    Concurrency::setThreadName("pellix.client");
    readLoop(weak, fd);
  });
  readThreadID_ = readThread_.get_id();
}

void PellixClientConnection::handshake() {
  std::string name;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(lock_);
    // The broker may have hung up between begin and here, in which case finish may already have
    // failed the queued waiters and a new one should not be added.
    if (ended_) throw CANException(CANError::disconnected());
    name = clientName_;
    timeout = handshakeTimeout_;
  }
  // The waiter is queued before the hello goes out, since the answer may arrive before send
  // returns.
  auto waiter = pendingHello_.add();
  send(PellixMessage::Hello{PellixProtocol::PellixConstants::protocolVersion.wire(), name});
  auto answer = waiter->waitFor(timeout);
  if (!answer) {
    pendingHello_.withdraw(waiter);
    throw CANException(CANError::timedOut());
  }
  // The outer optional tells whether an answer came in time. The inner one holds the refusal and
  // is empty when the broker accepted.
  if (*answer) throw CANException(**answer);
}

// ---- reading ------------------------------------------------------------------------------

void PellixClientConnection::readLoop(const std::weak_ptr<PellixClientConnection>& weak, int fd) {
  std::vector<std::uint8_t> buffer(65536);
  // Lives outside the loop so that a frame cut off at the end of one read can be completed by the
  // next.
  PellixProtocol::PellixFrameDecoder decoder;
  bool drained = false;
  for (;;) {
    // The connection is held only while bytes are handled, never across the blocking read: a
    // connection nobody refers to any more is destroyed, and its destructor closes it.
    const ssize_t n = PellixProtocol::readWhenReadable(fd, buffer.data(), buffer.size(), drained);
    // Remembers whether the read came back short, for example 100 bytes into the 65536 of the
    // buffer, and passes that to the next readWhenReadable call.
    drained = n < static_cast<ssize_t>(buffer.size());
    auto self = weak.lock();
    if (!self) return;  // the destructor (joining this thread) closes the descriptor
    bool ended = n <= 0;
    if (!ended) {
      std::vector<PellixMessage> messages;
      try {
        messages = decoder.push(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      } catch (...) {
        // If decoding throws, messages stays empty, so nothing from this block of bytes is routed
        // and the connection ends.
        ended = true;
      }
      for (auto& message : messages) self->route(std::move(message));
    }
    if (ended) {
      // Giving up the read thread's hold first lets the close inside finish bring users_ back to
      // zero, so the descriptor is already closed when onClose_ runs, unless another thread is
      // still using it.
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
  std::visit(
      Overloaded{
          [&](M::HelloAck& ack) {
            const auto version = PellixProtocol::ProtocolVersion::fromWire(ack.version);
            {
              std::lock_guard lock(lock_);
              // Stored before the waiter is answered, so session, brokerVersion and transmitterID
              // are filled in by the time connect returns.
              session_ = PellixSession{ack.sessionID, ack.sessionStart};
              brokerVersion_ = version;
              transmitterID_ = ack.transmitterID;
            }
            const auto own = PellixProtocol::PellixConstants::protocolVersion;
            // Only the major number has to match: 2.1 and 2.4 can talk, 3.0 and 2.4 can't. A
            // mismatch answers the hello with an error, which makes connect throw and close.
            if (version.major == own.major) {
              pendingHello_.answerOldest(std::nullopt);
            } else {
              pendingHello_.answerOldest(CANError::notSupported(
                  moduleFormat("Pellix speaks protocol %@; this app speaks %@ — update the app or Pellix",
                               version.description(), own.description())));
            }
          },
          [&](M::DeviceEvent& device) {
            if (auto cb = onDeviceEvent_.get()) (*cb)(device.event);
          },
          [&](M::BusMode& mode) {
            if (auto cb = onBusMode_.get()) (*cb)(mode.mode, mode.bitrate, mode.bitTiming);
          },
          [&](M::Event& event) {
            if (auto cb = onEvent_.get()) (*cb)(event.event);
          },
          [&](M::Transmitter& transmitter) {
            if (auto cb = onTransmitter_.get()) (*cb)(transmitter.transmitter);
          },
          [&](M::Statistics& stats) {
            // The explicit outer optional marks that an answer came, even when the broker has no
            // statistics and the inner one is empty.
            pendingStats_.answerOldest(std::optional<std::optional<CANCore::CANChannelStats>>(std::move(stats.stats)));
          },
          // A refusal answers the hello, else the oldest start, else the oldest command; one
          // nobody waits for goes to the error callback.
          [&](M::Error& error) {
            if (pendingHello_.answerOldest(error.error) || pendingStart_.answerOldest(error.error) ||
                pendingAck_.answerOldest(false)) {
              return;
            }
            if (auto cb = onError_.get()) (*cb)(error.error);
          },
          [&](M::Ok&) {
            // A waiting start takes the Ok before any waiting command does. answerOldest reports
            // whether there was a waiter to take it.
            if (!pendingStart_.answerOldest(std::nullopt)) pendingAck_.answerOldest(true);
          },
          [&](M::VirtualBusList& names) { pendingList_.answerOldest(std::move(names.names)); },
          [&](M::RemoteBusList& remotes) { pendingRemoteList_.answerOldest(std::move(remotes.buses)); },
          [&](M::BusStatusList& rows) { pendingStatusList_.answerOldest(std::move(rows.rows)); },
          [&](M::BusHealthList& health) { pendingHealthList_.answerOldest(std::move(health.entries)); },
          [](auto&) {},  // messages only a client sends are ignored
      },
      message.value);
}

// Runs on the read thread once reading has ended. ended_ is set before the queues are failed, so
// requests that check it afterwards give up instead of queueing a waiter that no thread would
// answer. close comes before the callback, which therefore sees isClosed as true.
void PellixClientConnection::finish() {
  {
    std::lock_guard lock(lock_);
    ended_ = true;
  }
  pendingHello_.failAll();
  pendingStart_.failAll();
  pendingAck_.failAll();
  pendingList_.failAll();
  pendingRemoteList_.failAll();
  pendingStatusList_.failAll();
  pendingHealthList_.failAll();
  pendingStats_.failAll();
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
    // The hold keeps the descriptor number from being closed, and perhaps reused, during the
    // write. lock_ is free by then, so a write blocked on a full socket doesn't stop close from
    // shutting it down.
    users_ += 1;
  }
  {
    // Held for the whole frame, because a large one may take several send calls and another
    // thread's bytes must not land in between.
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

// Each hold ends here once, and the last one out closes the descriptor if close was requested.
// With a read thread and one sender users_ is 2: after close, the sender's release leaves 1 and
// the read thread's closes it. The system call is made outside lock_.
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

// Can be called from any thread and more than once; later calls return at once. It doesn't wait
// for the read thread, which still runs finish and the close callback if the connection object is
// alive by then.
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
  // Wakes a connect that is pausing between attempts. This is needed even when there is no socket
  // yet, hence before the return below.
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
    // Moving the thread out under the lock lets just one of several callers join it. Called on the
    // read thread itself, this skips the join, which would wait for itself.
    if (readThread_.joinable() && readThread_.get_id() != std::this_thread::get_id()) thread = std::move(readThread_);
  }
  if (thread.joinable()) thread.join();
}

// ---- requests -----------------------------------------------------------------------------

template <class T>
std::optional<T> PellixClientConnection::request(PendingRequests<std::optional<T>>& queue,
                                                 const PellixMessage& message) {
  requireNotOnReadThread(message.name());
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || ended_) return std::nullopt;
  }
  auto waiter = queue.add();
  try {
    send(message);
  } catch (const CANException&) {
    // A waiter left behind would take the answer meant for the next request, since answers carry
    // no id and go to the oldest.
    queue.withdraw(waiter);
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
  // send returns quietly when the connection has closed, so the state is checked again before a
  // waiter is queued for the start.
  send(PellixMessage::OpenChannel{handle, echoesOwnSends});
  {
    std::lock_guard lock(lock_);
    if (!connected_ || closed_ || ended_) throw CANException(CANError::disconnected());
  }
  auto waiter = pendingStart_.add();
  send(PellixMessage::Start{});
  if (auto error = waiter->wait()) throw CANException(*error);
}

std::optional<CANCore::CANChannelStats> PellixClientConnection::statistics() {
  auto answer = request<std::optional<CANCore::CANChannelStats>>(pendingStats_, PellixMessage::RequestStatistics{});
  // Both "no answer" and "the broker has no statistics" come out as an empty result here.
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// True is an Ok, false a refusal, and an empty result means the connection gave no answer. command
// folds the last two into false.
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

// An empty list can also mean that the connection was lost. Callers that must tell the two apart
// use the Outcome variant; the same holds for the three below.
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
