/*
 * Drives one blocking Unix stream socket for tests. Outgoing messages are framed and pushed
 * through `sendRaw`. Incoming bytes pass through `fill`, which polls, receives and decodes them
 * into `ready_`, and `read` hands them out one at a time; the longer waits are loops over `read`
 * with a single deadline. `fill` alone sets `closed_`, so the end of the stream is noticed while
 * reading, not while sending.
 */
#include "RawClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace PellixTest {

namespace {

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps one byte for the terminating NUL, which the zeroed struct supplies: with a 108-byte
  // `sun_path` the longest path is 107 bytes.
  if (path.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

RawClient::RawClient(const std::string& path, int receiveBuffer) {
  auto address = addressOf(path);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // `close` may overwrite `errno`, so it is saved first. The destructor does not run when a
    // constructor throws, so the descriptor has to be released here.
    int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(error, std::generic_category(), "connect " + path);
  }
}

RawClient::~RawClient() { close(); }

int RawClient::tryConnect(const std::string& path) {
  auto address = addressOf(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int error = result == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::sendRaw(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process. A short write loops on: 60 of 100 bytes taken leaves `left` at
    // 40.
    ssize_t sent = ::send(fd_, data, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    left -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool RawClient::send(const Message& message) {
  auto framed = PellixProtocol::PellixFraming::frame(message);
  return sendRaw(framed);
}

bool RawClient::hello(std::uint16_t version, const std::string& name) {
  return send(Message::Hello{version, name});
}

bool RawClient::fill(Clock::time_point deadline) {
  if (closed_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make `poll` wait without limit; 0 still picks up bytes that have
    // already arrived.
    if (left < 0) left = 0;
    pollfd entry{fd_, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    std::uint8_t buffer[65536];
    ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      closed_ = true;
      return false;
    }
    try {
      auto messages = decoder_.push(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(count)));
      for (auto& message : messages) ready_.push_back(std::move(message));
    } catch (...) {
      closed_ = true;
      return false;
    }
    // A chunk may hold just part of a frame; the loop then polls for the rest under the same
    // deadline.
    if (readyAt_ < ready_.size()) return true;
  }
}

std::optional<RawClient::Message> RawClient::read(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  if (readyAt_ >= ready_.size() && !fill(deadline)) return std::nullopt;
  Message message = std::move(ready_[readyAt_++]);
  if (readyAt_ == ready_.size()) {
    ready_.clear();
    readyAt_ = 0;
  }
  return message;
}

std::optional<RawClient::Message> RawClient::readUntil(const std::function<bool(const Message&)>& match,
                                                       std::chrono::milliseconds timeout,
                                                       std::vector<Message>* skipped) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // With a 5 s timeout and a non-matching message after 2 s, the next `read` gets 3 s.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    auto message = read(left);
    if (!message) return std::nullopt;
    if (match(*message)) return message;
    if (skipped) skipped->push_back(std::move(*message));
  }
}

std::vector<RawClient::Message> RawClient::drain(std::chrono::milliseconds window) {
  std::vector<Message> messages;
  auto deadline = Clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Messages already decoded are returned even after the window has passed, so a decoded burst
    // is not cut short.
    if (left.count() <= 0 && readyAt_ >= ready_.size()) break;
    auto message = read(std::max(left, std::chrono::milliseconds(0)));
    if (!message) break;
    messages.push_back(std::move(*message));
  }
  return messages;
}

bool RawClient::waitForClose(std::chrono::milliseconds timeout, std::vector<Message>* before) {
  auto deadline = Clock::now() + timeout;
  // `fill` runs only when no decoded message is left, so once `closed_` is set the earlier
  // messages have been handed out. An empty `read` may also be a time-out, hence the test of the
  // flag.
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto message = read(left);
    if (message && before) before->push_back(std::move(*message));
  }
  return true;
}

}  // namespace PellixTest
