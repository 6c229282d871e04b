#pragma once
// The broker's listener on its Unix-domain socket: creates the socket file, accepts client
// connections on a thread of its own and serves each as a PellixConnection.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "PellixBroker/ServerSocketFile.h"

namespace PellixBroker {

class Broker;
class PellixConnection;

/// Why the server could not start; `description()` is the text the hosts show.
class PellixServerError : public std::exception {
 public:
  enum class Kind : std::uint8_t { socketFailed, bindFailed, listenFailed, pathTooLong };

  static PellixServerError socketFailed(int error) { return {Kind::socketFailed, error, {}}; }
  static PellixServerError bindFailed(int error, std::string path) { return {Kind::bindFailed, error, std::move(path)}; }
  static PellixServerError listenFailed(int error) { return {Kind::listenFailed, error, {}}; }
  static PellixServerError pathTooLong(std::string path) { return {Kind::pathTooLong, 0, std::move(path)}; }

  Kind kind() const noexcept { return kind_; }
  /// The errno of socketFailed, bindFailed and listenFailed; 0 for pathTooLong.
  int errorNumber() const noexcept { return error_; }
  /// The path of bindFailed and pathTooLong; empty otherwise.
  const std::string& path() const noexcept { return path_; }

  /// "socket() failed (errno 24)", "bind(/run/x.sock) failed (errno 98)", "listen() failed
  /// (errno 22)", "socket path too long: /very/long/path", in the user's language.
  std::string description() const;
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const PellixServerError& a, const PellixServerError& b) noexcept {
    return a.kind_ == b.kind_ && a.error_ == b.error_ && a.path_ == b.path_;
  }

 private:
  PellixServerError(Kind kind, int error, std::string path);
  Kind kind_;
  int error_;
  std::string path_;
  std::string text_;
};

/// State the server shares with its connections: a connection leaves the set when its reader
/// ends, without keeping the server alive. `lock` is never held together with another lock.
struct ServerConnections {
  ServerConnections();
  ~ServerConnections();
  ServerConnections(const ServerConnections&) = delete;
  ServerConnections& operator=(const ServerConnections&) = delete;

  /// Wakes the accept thread: a connection's threads have both ended (they are joined at once,
  /// not when the next client comes), or the server stops. Never blocks; safe from any thread.
  void wake() noexcept;

  std::mutex lock;
  bool stopping = false;
  /// Live connections, from acceptance until their reader ends or the server stops.
  std::unordered_set<std::shared_ptr<PellixConnection>> connections;
  /// Connections whose reader has ended but whose threads are not joined yet. Its capacity
  /// always covers every connection of the server, so that a reader leaving the set never has
  /// to allocate.
  std::vector<std::shared_ptr<PellixConnection>> retired;
  /// An eventfd the accept thread waits on beside the listening socket (-1 when none could be
  /// made: the accept thread then looks for finished connections every 100 ms).
  const int wakeFD;
};

/// start() and stop() are called by the host from one thread (never from a connection's or the
/// server's own threads); everything else may be called from any thread.
class PellixSocketServer {
 public:
  /// Creates nothing on disk. `broker` serves every connection; it must not be null.
  PellixSocketServer(std::string path, std::shared_ptr<Broker> broker);
  /// Stops the server.
  ~PellixSocketServer();

  PellixSocketServer(const PellixSocketServer&) = delete;
  PellixSocketServer& operator=(const PellixSocketServer&) = delete;

  const std::string& socketPath() const noexcept { return path_; }

  /// Creates the socket file (mode 0600) and starts accepting. A stale socket file of this user
  /// on which nobody listens is replaced; a live broker's socket or any other file is left alone
  /// and start fails with bindFailed (EADDRINUSE, EEXIST). When the path is the default one in
  /// the private per-user directory, that directory is created 0700 and checked first. Throws
  /// PellixServerError; nothing is left open on failure. Does nothing while already listening.
  void start();

  /// Stops accepting, ends every connection (queued output is dropped), waits for their threads,
  /// and removes the socket file when it still is the one this server made. Idempotent. Must not
  /// be called from a connection's or the server's own threads.
  void stop();

  /// Connections currently in the live set (for hosts and tests).
  std::size_t connectionCount() const;
  std::vector<std::shared_ptr<PellixConnection>> connections() const;

 private:
  void acceptLoop(int listenFD);
  // Starts and lists one accepted client. False when it could not be served (it is then closed).
  bool serve(int fd);
  void reapRetired();

  const std::string path_;
  const std::shared_ptr<Broker> broker_;
  const std::shared_ptr<ServerConnections> shared_;
  int listenFD_ = -1;         // guarded by shared_->lock
  std::thread acceptThread_;
  std::optional<ServerSocketIdentity> boundFile_;
};

}  // namespace PellixBroker
