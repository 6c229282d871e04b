#pragma once
// The broker's side of one client connection: a reader thread decodes the client's messages into
// a bounded inbox, a dispatch task hands them to the broker one at a time, and a writer thread
// drains an outbox that the broker fills without ever waiting for the socket.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "Concurrency/Executor.h"
#include "Concurrency/Thread.h"
#include "PellixBroker/ConnectionQueues.h"
#include "PellixBroker/PellixClientEndpoint.h"
#include "PellixProtocol/Message.h"
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixBroker {

class Broker;
struct ServerConnections;
struct ConnectionInboxStream;

class PellixConnection final : public PellixClientEndpoint, public std::enable_shared_from_this<PellixConnection> {
 public:
  /// Messages read and not yet dispatched, at most.
  static constexpr std::size_t maxInboxDepth = 512;
  /// Framed bytes of messages read and not yet dispatched, at most (a single larger message is
  /// still taken when nothing else waits).
  static constexpr std::size_t maxInboxBytes = 4u * 1024u * 1024u;
  /// Framed output waiting for the writer, at most; a client that lets more pile up is
  /// disconnected.
  static constexpr std::size_t maxOutboxBytes = 4u * 1024u * 1024u;
  /// A client that keeps the inbox full is told so at most this often.
  static constexpr std::chrono::seconds overrunNoticeInterval{5};
  /// How long closeAfterFlush() waits for a client that does not read before it gives up.
  static constexpr std::chrono::seconds flushDeadline{5};
  static constexpr std::size_t readBufferSize = 64u * 1024u;
  /// The stack each of the reader and writer threads gets. Measured by painting the stacks over
  /// the broker's tests: at most 12 KiB used (the reader, running broker work in its own turn);
  /// this leaves a wide margin, four times more under the sanitizers, whose frames are larger.
  /// (The default, 8 MiB of address space per thread, would make each client cost tens of
  /// megabytes of address space and let a limit on it serve only a few.)
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t threadStackBytes = 1024u * 1024u;
#else
  static constexpr std::size_t threadStackBytes = 256u * 1024u;
#endif

  /// Takes ownership of `fd` (an accepted socket). `server` is the accepting server's shared
  /// state (may be empty for a connection that belongs to no server).
  static std::shared_ptr<PellixConnection> make(int fd, std::shared_ptr<Broker> broker,
                                                std::weak_ptr<ServerConnections> server);
  ~PellixConnection() override;

  PellixConnection(const PellixConnection&) = delete;
  PellixConnection& operator=(const PellixConnection&) = delete;

  /// Starts the dispatch task, then the reader thread ("pellix.conn.rd") and the writer thread
  /// ("pellix.conn.wr"). Called once.
  void start();

  // PellixClientEndpoint
  std::uint64_t id() const override { return id_; }
  void deliver(const PellixProtocol::PellixMessage& message) override;
  void deliverShared(const SharedMessage& message) override;
  std::string clientName() const override;
  std::optional<PellixProtocol::ProtocolVersion> peerVersion() const override;
  std::optional<std::int32_t> processID() const override { return processID_; }
  /// What is queued so far is still written (for at most `flushDeadline`), then the socket closes.
  void closeAfterFlush() override;

  /// Ends the connection without flushing; also cuts short a flushing close. Never waits.
  void abort();
  /// Both threads have ended (the socket is then closed). Takes no lock.
  bool threadsFinished() const noexcept { return threadsDone_.load(std::memory_order_acquire); }
  /// Waits for the reader and writer threads. Not from those threads themselves.
  void join();
  /// The reader is waiting for room in the inbox (or had to since the last dispatched message).
  bool inboxStalled() const { return inbox_.stalled(); }
  /// The dispatch task has ended and the broker has forgotten this connection.
  bool dispatchFinished() const noexcept { return dispatchDone_.load(); }

 private:
  friend class PellixSocketServer;

  PellixConnection(int fd, std::shared_ptr<Broker> broker, std::weak_ptr<ServerConnections> server);

  // The thread bodies: each ends its side of the connection whatever happens inside.
  void readLoop();
  void writeLoop();
  void receiveMessages();
  void writeOutput();
  bool writeAll(const std::uint8_t* data, std::size_t size);
  void enqueue(std::span<const std::uint8_t> framed);
  // In place of a message the wire cannot carry, or one of `framedSize` bytes that no outbox
  // takes: an error that says so, then the end of the connection.
  void deliverInstead(const PellixProtocol::PellixMessage& unsendable,
                      std::optional<std::size_t> framedSize = std::nullopt);
  void wakeWriterAfterThisTurn();
  // After a turn of deliveries (on a runtime thread, off the strand): writes them at once, or
  // wakes the writer.
  void flushAfterTurn();
  // Output one direct write may take, at most, and how many times in a row.
  static constexpr std::size_t kDirectWriteLimit = 16u * 1024u;
  static constexpr int kDirectWriteRounds = 16;
  // Begins teardown once; with `escalate` a flushing teardown becomes a hard one.
  void beginTeardown(bool flush, bool escalate);
  void threadFinished(bool writer);
  void leaveServer();

  // The dispatch task's body: each message through handle(), in order; then the broker forgets
  // this connection.
  static asio::awaitable<void> dispatchLoop(std::shared_ptr<PellixConnection> self);
  // One client message to broker calls and replies (RequestDispatcher.cpp).
  asio::awaitable<void> handle(const PellixProtocol::PellixMessage& message);
  // Hello version negotiation; stores the name and version when accepted.
  void acceptHello(const PellixProtocol::PellixMessage::Hello& hello);

  const std::uint64_t id_;
  const int fd_;
  const std::shared_ptr<Broker> broker_;
  const std::weak_ptr<ServerConnections> server_;
  std::optional<std::int32_t> processID_;

  ConnectionOutbox outbox_{maxOutboxBytes};
  ConnectionInbox inbox_{maxInboxDepth, maxInboxBytes, overrunNoticeInterval};
  std::shared_ptr<ConnectionInboxStream> incoming_;

  mutable std::mutex nameLock_;
  std::string clientName_;
  std::optional<PellixProtocol::ProtocolVersion> peerVersion_;

  Concurrency::SizedThread readThread_;
  Concurrency::SizedThread writeThread_;
  std::atomic<bool> dispatchDone_{false};
  std::atomic<bool> threadsDone_{false};
  std::atomic<bool> started_{false};
};

}  // namespace PellixBroker
