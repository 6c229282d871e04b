#include "PellixBroker/PellixConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Concurrency/AfterThisHandler.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/MemoryReserve.h"
#include "Concurrency/PerThread.h"
#include "Concurrency/RunHere.h"
#include "Concurrency/Task.h"
#include "Concurrency/Thread.h"
#include "PellixBroker/Broker.h"
#include "PellixBroker/ModuleText.h"
#include "PellixBroker/PellixSocketServer.h"
#include "PellixProtocol/Framing.h"
#include "PellixProtocol/SocketIO.h"

namespace PellixBroker {

using PellixProtocol::PellixFrameDecoder;
using PellixProtocol::PellixFraming;
using PellixProtocol::PellixMessage;

namespace {

// Ids are unique per process and never reused; the first connection is 1.
std::mutex& idLock() {
  static std::mutex lock;
  return lock;
}
std::uint64_t idCounter = 0;

// The spare output buffer of each thread that writes to clients directly (flushAfterTurn).
Concurrency::PerThread<ConnectionOutbox::Bytes> spareBatches;

std::uint64_t nextConnectionID() {
  std::lock_guard lock(idLock());
  return ++idCounter;
}

std::optional<std::int32_t> peerProcessID(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  if (credentials.pid <= 0) return std::nullopt;
  return static_cast<std::int32_t>(credentials.pid);
}

// Whether more of the client's input is already there to be read.
bool inputWaiting(int fd) {
  std::uint8_t byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// While blocked on a client that does not read, the writer looks at the teardown state this
// often (a flushing close has a deadline; a hard teardown also wakes it through shutdown).
constexpr auto kWriterPollSlice = std::chrono::milliseconds(100);

}  // namespace

/// One decoded message with the framed size it is charged in the inbox.
struct ConnectionInboxItem {
  PellixMessage message;
  std::size_t bytes = 0;
};

/// The inbox as the dispatch task reads it: the reader yields, the dispatch task awaits. The
/// count and byte bounds live in ConnectionInbox; the stream itself buffers without limit.
struct ConnectionInboxStream {
  std::shared_ptr<Concurrency::AsyncStream<ConnectionInboxItem>> stream =
      Concurrency::AsyncStream<ConnectionInboxItem>::make(Concurrency::Buffering::unbounded);
  Concurrency::Task task;
};

// --- Construction --------------------------------------------------------------------------------

std::shared_ptr<PellixConnection> PellixConnection::make(int fd, std::shared_ptr<Broker> broker,
                                                         std::weak_ptr<ServerConnections> server) {
  std::unique_ptr<PellixConnection> owned;
  try {
    owned.reset(new PellixConnection(fd, std::move(broker), std::move(server)));
  } catch (...) {
    ::close(fd);  // not taken over yet
    throw;
  }
  // From here on the object owns the socket (its destructor closes it on every failure).
  return std::shared_ptr<PellixConnection>(std::move(owned));
}

PellixConnection::PellixConnection(int fd, std::shared_ptr<Broker> broker, std::weak_ptr<ServerConnections> server)
    : id_(nextConnectionID()),
      fd_(fd),
      broker_(std::move(broker)),
      server_(std::move(server)),
      incoming_(std::make_shared<ConnectionInboxStream>()) {
  // Every send uses MSG_NOSIGNAL, so a vanished client gives EPIPE instead of a signal.
  processID_ = peerProcessID(fd_);
}

PellixConnection::~PellixConnection() {
  // The threads hold the connection while they run, so they have ended or are ending now (the
  // last of them may be the one releasing this object).
  for (Concurrency::SizedThread* thread : {&readThread_, &writeThread_}) {
    if (!thread->joinable()) continue;
    if (thread->isCurrent()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
  if (!outbox_.socketClosed()) {
    // Never started, or torn down without both threads: close what is ours.
    if (outbox_.threadFinished(false) == ConnectionOutbox::Finished::closeSocket ||
        outbox_.threadFinished(true) == ConnectionOutbox::Finished::closeSocket) {
      ::close(fd_);
    }
  }
}

void PellixConnection::start() {
  if (started_.exchange(true)) return;
  // The dispatch task runs on the broker's strand: it only hands messages over and waits, and the
  // broker's operations then start without a hop to another thread and back. It holds the
  // connection from the start: a client that sent its requests and left before the task first
  // ran still has them served (the task ends with the inbox, which ends with the reader).
  incoming_->task =
      Concurrency::Task::spawn(broker_->strand(), [self = shared_from_this()]() { return dispatchLoop(self); });
  // A thread that cannot be had (out of memory or threads) ends the connection: whatever did
  // start ends, the dispatch task sees the end of the inbox, and the socket closes once the
  // threads that run have finished.
  try {
    readThread_ = Concurrency::SizedThread(threadStackBytes, [self = shared_from_this()]() mutable {
      Concurrency::setThreadName("pellix.conn.rd");
      self->readLoop();
      self.reset();
    });
  } catch (...) {
    incoming_->stream->finish();
    beginTeardown(false, true);
    threadFinished(false);
    threadFinished(true);
    throw;
  }
  try {
    writeThread_ = Concurrency::SizedThread(threadStackBytes, [self = shared_from_this()]() mutable {
      Concurrency::setThreadName("pellix.conn.wr");
      self->writeLoop();
      self.reset();
    });
  } catch (...) {
    beginTeardown(false, true);
    threadFinished(true);
    throw;
  }
}

// --- Endpoint ------------------------------------------------------------------------------------

std::string PellixConnection::clientName() const {
  std::lock_guard lock(nameLock_);
  return clientName_;
}

std::optional<PellixProtocol::ProtocolVersion> PellixConnection::peerVersion() const {
  std::lock_guard lock(nameLock_);
  return peerVersion_;
}

void PellixConnection::deliver(const PellixMessage& message) {
  std::vector<std::uint8_t> framed;
  try {
    framed = PellixFraming::frame(message);
  } catch (const std::bad_alloc&) {
    abort();  // no memory to frame it: this client loses its connection, as when queueing fails
    return;
  } catch (const std::exception&) {
    deliverInstead(message);
    return;
  }
  if (framed.size() > maxOutboxBytes) {
    deliverInstead(message, framed.size());
    return;
  }
  enqueue(framed);
}

void PellixConnection::deliverShared(const SharedMessage& message) {
  std::span<const std::uint8_t> framed;
  try {
    framed = message.framed();
  } catch (const std::bad_alloc&) {
    abort();
    return;
  } catch (const std::exception&) {
    deliverInstead(message.message());
    return;
  }
  if (framed.size() > maxOutboxBytes) {
    deliverInstead(message.message(), framed.size());
    return;
  }
  enqueue(framed);
}

void PellixConnection::deliverInstead(const PellixMessage& unsendable, std::optional<std::size_t> framedSize) {
  // A value the wire cannot carry, or a message larger than a client's outbox, is never dropped
  // without a word, which could leave the client waiting for ever: an error takes its place. An
  // error stands in for an error; any other message (a list, a bus mode, an event) cannot be
  // stood in for, so the connection then ends after flushing, which fails whatever the client
  // still waits for.
  try {
    const std::string name(unsendable.name());
    const auto framed = PellixFraming::frame(PellixMessage::Error{CANCore::CANError::notSupported(
        framedSize ? moduleFormat("the broker could not send %1$@: its %2$llu bytes are more than a client may be sent "
                                  "(%3$llu)",
                                  name, static_cast<std::uint64_t>(*framedSize),
                                  static_cast<std::uint64_t>(maxOutboxBytes))
                   : moduleFormat("the broker could not send %@", name))});
    enqueue(framed);
  } catch (...) {
    abort();
    return;
  }
  if (!unsendable.is<PellixMessage::Error>()) closeAfterFlush();
}

void PellixConnection::enqueue(std::span<const std::uint8_t> framed) {
  ConnectionOutbox::Append appended = ConnectionOutbox::Append::overflow;
  bool wakeDue = false;
  try {
    appended = outbox_.appendDeferringWake(framed, wakeDue);
  } catch (const std::bad_alloc&) {
    // No memory to queue it: this client loses its connection, the broker and the others go on.
  }
  if (appended == ConnectionOutbox::Append::overflow) {
    // A client that does not read its output is disconnected rather than buffered without end.
    beginTeardown(false, true);
    return;
  }
  if (wakeDue) wakeWriterAfterThisTurn();
}

void PellixConnection::wakeWriterAfterThisTurn() {
  // The broker delivers on its strand, often many messages in one turn (a fan-out, several
  // queued requests of one client): the sleeping writer gets all of it at once, after the turn.
  // The flushes of every connection the turn left due run off the strand, which meanwhile goes
  // on with its next turn; those of a fan-out to many clients are shared with a second thread,
  // so that the last client's copy is not held up behind all the others' writes. A turn that a
  // connection's reader took itself (see receiveMessages) leaves them all to that reader.
  try {
    Concurrency::afterThisHandler(broker_->strand().get_inner_executor(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->flushAfterTurn();
    });
  } catch (...) {
    outbox_.wakeWriter();  // no memory to defer it: wake it now
  }
}

void PellixConnection::closeAfterFlush() { beginTeardown(true, false); }

void PellixConnection::abort() { beginTeardown(false, true); }

// --- Teardown ------------------------------------------------------------------------------------

void PellixConnection::flushAfterTurn() {
  // A sleeping writer with a little output waiting: non-blocking writes from here save it a
  // wake-up (and the client that much latency). Output delivered meanwhile is written the same
  // way, kDirectWriteRounds rounds at most; whatever the socket does not take at once, the writer
  // writes.
  // Each thread keeps one spare buffer to exchange for the outbox's output.
  ConnectionOutbox::Bytes* spare = nullptr;
  try {
    spare = &spareBatches.get();
  } catch (const std::bad_alloc&) {
    outbox_.wakeWriter();  // no memory for this thread's first spare: the writer writes it
    return;
  }
  auto& batch = *spare;
  if (!outbox_.beginDirectWrite(batch, kDirectWriteLimit)) {
    outbox_.wakeWriter();
    return;
  }
  for (int round = 1;; ++round) {
    const std::size_t written = PellixProtocol::sendWithoutWaiting(fd_, batch);
    if (!outbox_.finishDirectWrite(batch, written, round < kDirectWriteRounds ? kDirectWriteLimit : 0)) return;
  }
}

void PellixConnection::beginTeardown(bool flush, bool escalate) {
  const int fd = fd_;
  auto result = outbox_.beginTeardown(flush, escalate, ConnectionOutbox::Clock::now() + flushDeadline,
                                      [fd](bool flushing) { ::shutdown(fd, flushing ? SHUT_RD : SHUT_RDWR); });
  if (result == ConnectionOutbox::Teardown::began) inbox_.close();
}

void PellixConnection::threadFinished(bool writer) {
  const auto finished = outbox_.threadFinished(writer);
  if (finished == ConnectionOutbox::Finished::stillRunning) return;
  if (finished == ConnectionOutbox::Finished::closeSocket) ::close(fd_);
  threadsDone_.store(true, std::memory_order_release);
  // The server joins the threads now, not when the next client comes.
  if (auto server = server_.lock()) server->wake();
}

void PellixConnection::join() {
  for (Concurrency::SizedThread* thread : {&readThread_, &writeThread_}) {
    if (thread->joinable() && !thread->isCurrent()) thread->join();
  }
}

void PellixConnection::leaveServer() {
  auto server = server_.lock();
  if (!server) return;
  auto self = shared_from_this();
  std::lock_guard lock(server->lock);
  if (server->connections.erase(self) > 0) server->retired.push_back(self);
}

// --- Reader --------------------------------------------------------------------------------------

void PellixConnection::readLoop() {
  try {
    receiveMessages();
  } catch (...) {
    // Out of memory while reading (std::bad_alloc): this client is dropped, never the broker.
  }
  // The dispatch task still receives every message already yielded, then the end.
  incoming_->stream->finish();
  leaveServer();
  beginTeardown(false, false);
  threadFinished(false);
}

void PellixConnection::receiveMessages() {
  // Not zero-filled: an idle client's reader then keeps only the pages its input touched.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(readBufferSize);
  PellixFrameDecoder decoder;
  ConnectionFrameSizer sizer;
  std::vector<std::size_t> sizes;
  std::vector<ConnectionInboxItem> admitted;
  auto& stream = incoming_->stream;
  bool reading = true;
  bool drained = false;
  // Reads in a row after which more input was already waiting; from this many on, the client is
  // taken to send flat out.
  constexpr int kReadsBeforeHandingOver = 16;
  int readsWithInputWaiting = 0;
  while (reading) {
    const ssize_t count = PellixProtocol::readWhenReadable(fd_, buffer.get(), readBufferSize, drained);
    if (count <= 0) break;
    // Memory ran short and the reserve cannot be had back: this client's requests are new work,
    // refused by dropping it, which also gives back what it held.
    if (!Concurrency::MemoryReserve::replenish()) break;
    drained = static_cast<std::size_t>(count) < readBufferSize;
    std::vector<PellixMessage> messages;
    try {
      messages = decoder.push(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(count)));
    } catch (const PellixProtocol::PellixProtocolError&) {
      break;  // an oversized or malformed frame ends the connection without a word
    }
    sizes.clear();
    sizer.push(buffer.get(), static_cast<std::size_t>(count), sizes);
    // When the broker is idle, the messages of this read are handled on this thread in one turn,
    // and the deliveries they leave due are written from here too: a client that sends at a
    // modest rate reaches the others with no wake-up of a broker thread in between. A client
    // that sends flat out is read while the broker's threads write its messages: its deliveries
    // are handed over every few hundred messages, and after each read once its input has kept
    // waiting read after read (a backlog after a pause is read at once and then drains; waking
    // a broker thread for it would only add that wake-up). When the broker is busy, the messages
    // wait for its threads as before.
    constexpr std::size_t kMessagesPerWrite = 256;
    Concurrency::RunHere here;
    // Admitted messages are passed on together, so that one turn handles them all.
    const auto passAdmitted = [&stream, &admitted] {
      const bool open = stream->yieldAll(admitted);
      admitted.clear();
      return open;
    };
    for (std::size_t index = 0; index < messages.size() && reading; ++index) {
      std::size_t bytes = index < sizes.size() ? sizes[index] : PellixFraming::headerLength;
      if (admitted.size() == kMessagesPerWrite) {
        reading = passAdmitted();
        here.handOverDeferredWork();
      }
      if (reading && !inbox_.tryAdmit(bytes)) {
        reading = passAdmitted();
        here.handOverDeferredWork();  // this thread is about to wait for room
        reading = reading && inbox_.admit(bytes);
      }
      if (reading) admitted.push_back(ConnectionInboxItem{std::move(messages[index]), bytes});
    }
    if (reading) reading = passAdmitted();
    if (reading && here.holdsDeferredWork()) {
      readsWithInputWaiting = inputWaiting(fd_) ? readsWithInputWaiting + 1 : 0;
      if (readsWithInputWaiting >= kReadsBeforeHandingOver) here.handOverDeferredWork();
    }
  }
}

// --- Writer --------------------------------------------------------------------------------------

void PellixConnection::writeLoop() {
  try {
    writeOutput();
  } catch (...) {
    // Whatever fails in the writer drops this client, never the broker.
    beginTeardown(false, true);
  }
  threadFinished(true);
}

void PellixConnection::writeOutput() {
  ConnectionOutbox::Bytes batch;
  // Takes what is there, writes it as one buffer, and never waits for more: output that arrives
  // during a write goes out with the next one.
  while (outbox_.take(batch)) {
    if (!writeAll(batch.data(), batch.size())) {
      beginTeardown(false, true);
      break;
    }
  }
}

bool PellixConnection::writeAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      size -= static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client is not reading: wait for room, but never past a flushing close's deadline or
      // a hard teardown.
      auto now = ConnectionOutbox::Clock::now();
      if (outbox_.writerMustStop(now)) return false;
      auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kWriterPollSlice);
      if (auto deadline = outbox_.flushDeadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
        slice = std::clamp(left, std::chrono::milliseconds(1), slice);
      }
      pollfd entry{fd_, POLLOUT, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(slice.count()));
      if (ready < 0 && errno != EINTR) return false;
      continue;
    }
    return false;  // 0 bytes, EPIPE, ECONNRESET, ...
  }
  return true;
}

// --- Dispatch ------------------------------------------------------------------------------------

asio::awaitable<void> PellixConnection::dispatchLoop(std::shared_ptr<PellixConnection> self) {
  auto stream = self->incoming_->stream;
  auto broker = self->broker_;
  // Messages already read are handled one after another in one turn of the strand (the
  // deliveries they cause wake each writer once, after the turn), but a turn ends after this
  // many, so that the writers and the broker's other work get their turn too.
  constexpr int kMessagesPerTurn = 256;
  int inTurn = 0;
  for (;;) {
    if (stream->bufferedCount() == 0) {
      inTurn = 0;  // the wait for the next message ends the turn
    } else if (++inTurn >= kMessagesPerTurn) {
      inTurn = 0;
      bool cancelled = false;
      try {
        co_await asio::post(broker->strand(), asio::use_awaitable);
      } catch (...) {
        cancelled = true;  // as a cancelled wait for the next message
      }
      if (cancelled) break;
    }
    auto item = co_await stream->nextAsync();
    if (!item) break;
    co_await self->handle(item->message);
    if (self->inbox_.finished(item->bytes, ConnectionInbox::Clock::now())) {
      try {
        co_await broker->reportTransmitOverrun(self);
      } catch (...) {
      }
    }
  }
  // A cancelled wait leaves messages behind: nobody dispatches them any more.
  stream->cancel();
  try {
    co_await broker->connectionClosed(self);
  } catch (...) {
  }
  self->dispatchDone_.store(true);
}

}  // namespace PellixBroker
