/*
 * Acts as the far end of a cannelloni link over real TCP and UDP sockets, with its own encoder and
 * parser for the frame format. Each peer binds a port chosen by the system and runs one thread
 * that stores what arrives; tests read copies under a mutex or wait on a condition variable. The
 * TCP peer serves one client at a time: it exchanges the magic as its behaviour dictates, then
 * collects a byte stream. The UDP peer stores datagrams one by one. A pipe wakes the threads for
 * shutdown.
 */
#include "CannelloniPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace CannelloniTestPeer {

namespace {

// The data lengths CAN FD permits, in ascending order, so the first entry that is large enough is
// also the smallest that fits.
constexpr int fdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

/// Parses an IPv4 or IPv6 literal with a port.
socklen_t makeAddress(const std::string& address, std::uint16_t port, sockaddr_storage& out) {
  // Clears the whole structure first, so fields not set below, such as the IPv6 scope and flow
  // label, are zero. The returned length is the one bind and sendto need for that family.
  std::memset(&out, 0, sizeof out);
  auto* in = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  throw std::invalid_argument("test peer needs an address literal: " + address);
}

// Asks the kernel for the real port, since the peers bind to port 0 and let it choose one.
std::uint16_t boundPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // A send may take just part of the data, so the loop advances until nothing is left.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test process.
    auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

/// Waits for `fd` or the wake pipe; false when woken (stop).
bool waitReadable(int fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // The wake pipe is checked first, so a stop wins over pending data. Its byte is not read back,
    // so the pipe stays readable and later waits return false as well.
    if (fds[1].revents) return false;
    // Takes any event, not just POLLIN, so a hang-up or socket error also returns and the
    // following call reports it.
    if (fds[0].revents) return true;
  }
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Marks the descriptor as closed, so closing it again does nothing.
  fd = -1;
}

}  // namespace

Bytes encodeFrame(const Frame& frame) {
  Bytes out;
  // The top bits of the big-endian id word carry flags. Extended id 0x123 becomes 0x80000123 and
  // is sent as 80 00 01 23; a standard id is cut to 11 bits.
  std::uint32_t word = frame.extended ? ((frame.id & 0x1FFFFFFFu) | 0x80000000u) : (frame.id & 0x7FFu);
  if (frame.error) word = (frame.id & 0x1FFFFFFFu) | 0x20000000u;
  if (frame.remote) word |= 0x40000000u;
  out.push_back(static_cast<std::uint8_t>(word >> 24));
  out.push_back(static_cast<std::uint8_t>(word >> 16));
  out.push_back(static_cast<std::uint8_t>(word >> 8));
  out.push_back(static_cast<std::uint8_t>(word));
  // A remote frame ends after a zero length byte and carries no data, even if the frame has some.
  if (frame.remote) {
    out.push_back(0);
    return out;
  }
  if (frame.fd) {
    // Rounds up to a permitted FD length and fills with zeros: 9 data bytes become 12, giving
    // length byte 0x8C. The search falls back to 64, so longer data is cut to that.
    std::size_t padded = 64;
    for (int length : fdLengths) {
      if (static_cast<std::size_t>(length) >= frame.data.size()) {
        padded = static_cast<std::size_t>(length);
        break;
      }
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | padded));
    out.push_back(static_cast<std::uint8_t>(0x04 | (frame.bitrateSwitch ? 0x01 : 0)));
    Bytes data = frame.data;
    data.resize(padded, 0);
    out.insert(out.end(), data.begin(), data.end());
  } else {
    out.push_back(static_cast<std::uint8_t>(frame.data.size()));
    out.insert(out.end(), frame.data.begin(), frame.data.end());
  }
  return out;
}

Bytes encodeDatagram(const std::vector<Frame>& frames, std::uint8_t sequence) {
  // The header holds version, op code, sequence and a big-endian frame count: 300 frames give the
  // count bytes 01 2C.
  Bytes out{2, 0, sequence, static_cast<std::uint8_t>(frames.size() >> 8), static_cast<std::uint8_t>(frames.size())};
  for (const auto& frame : frames) {
    auto bytes = encodeFrame(frame);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Stops at the first incomplete frame and reports in consumed how many bytes whole frames took up.
// For a TCP stream this means a tail still in transit is left out until the rest arrives.
std::vector<Frame> parseFrames(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
  std::vector<Frame> frames;
  std::size_t p = 0;
  while (bytes.size() - p >= 5) {
    std::uint32_t word = (std::uint32_t{bytes[p]} << 24) | (std::uint32_t{bytes[p + 1]} << 16) |
                         (std::uint32_t{bytes[p + 2]} << 8) | bytes[p + 3];
    std::uint8_t length = bytes[p + 4];
    Frame frame;
    frame.extended = (word & 0x80000000u) != 0;
    frame.remote = (word & 0x40000000u) != 0;
    frame.error = (word & 0x20000000u) != 0;
    frame.id = frame.extended ? (word & 0x1FFFFFFFu) : (word & 0x7FFu);
    frame.fd = (length & 0x80) != 0;
    // FD frames have an extra flags byte after the length, so their data starts one byte later.
    // The size is checked again before that byte is read.
    std::size_t header = frame.fd ? 6 : 5;
    if (bytes.size() - p < header) break;
    if (frame.fd) frame.bitrateSwitch = (bytes[p + 5] & 0x01) != 0;
    std::size_t n = frame.remote ? 0 : (length & 0x7F);
    if (bytes.size() - p - header < n) break;
    frame.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(p + header),
                      bytes.begin() + static_cast<std::ptrdiff_t>(p + header + n));
    frames.push_back(std::move(frame));
    p += header + n;
  }
  if (consumed) *consumed = p;
  return frames;
}

std::optional<Datagram> parseDatagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 5) return std::nullopt;
  Datagram datagram;
  datagram.bytes.assign(bytes.begin(), bytes.end());
  datagram.version = bytes[0];
  datagram.opCode = bytes[1];
  datagram.sequence = bytes[2];
  // Keeps the count the sender declared, apart from the frames actually parsed, so the two can be
  // compared.
  datagram.count = static_cast<std::uint16_t>((bytes[3] << 8) | bytes[4]);
  datagram.frames = parseFrames(bytes.subspan(5));
  return datagram;
}

// ---- TcpPeer ----

TcpPeer::TcpPeer(Behaviour behaviour, std::string address) : behaviour_(behaviour) {
  sockaddr_storage local;
  auto length = makeAddress(address, 0, local);
  listener_ = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
      ::listen(listener_, 8) != 0) {
    closeFd(listener_);
    throw std::runtime_error("test peer cannot listen");
  }
  // The socket already listens and the port is known before the thread starts, so a client may
  // connect as soon as the constructor returns.
  port_ = boundPort(listener_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

TcpPeer::~TcpPeer() {
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // Joins before closing anything, because the thread still polls these descriptors until it sees
  // the wake byte.
  thread_.join();
  {
    std::lock_guard guard(mutex_);
    closeFd(client_);
  }
  closeFd(listener_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void TcpPeer::run() {
  while (waitReadable(listener_, wake_[0])) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    {
      std::lock_guard guard(mutex_);
      ++clients_;
      // Drops the previous client's socket, which may still be open after that client ended its
      // side. The per-client flags are reset with it, so the waits refer to the new client.
      closeFd(client_);
      client_ = client;
      ready_ = false;
      clientClosed_ = false;
    }
    changed_.notify_all();
    if (!serve(client)) return;  // stopped while serving: the destructor closes the client
  }
}

// Returns true when this client is finished and the next may be accepted, false when the peer is
// being stopped.
bool TcpPeer::serve(int client) {
  auto readSome = [&](std::uint8_t* buffer, std::size_t size) -> ssize_t {
    // Uses -2 for a stop, to keep it apart from recv's -1 for an error and 0 for end of stream.
    if (!waitReadable(client, wake_[0])) return -2;
    return ::recv(client, buffer, size, 0);
  };
  if (behaviour_ == Behaviour::acceptAndClose) {
    // Takes what the client sent first, so that the close is a plain end of stream (FIN), not a
    // reset for unread data.
    std::uint8_t buffer[12];
    if (readSome(buffer, sizeof buffer) == -2) return false;
    std::lock_guard guard(mutex_);
    closeFd(client_);
    return true;
  }
  // Every other behaviour reads the client's magic first.
  Bytes magicBytes;
  while (magicBytes.size() < 12) {
    std::uint8_t buffer[12];
    // TCP may split the magic, so this asks just for what is missing: after 5 bytes it requests 7.
    // Frame bytes sent right behind the magic thus stay in the socket for the loop below.
    auto n = readSome(buffer, 12 - magicBytes.size());
    if (n == -2) return false;
    if (n <= 0) break;
    magicBytes.insert(magicBytes.end(), buffer, buffer + n);
  }
  {
    std::lock_guard guard(mutex_);
    magic_ = magicBytes;
  }
  switch (behaviour_) {
    case Behaviour::silent:
      break;
    case Behaviour::wrongMagic: {
      const char wrong[] = "CANNELLONIv0";
      writeAll(client, reinterpret_cast<const std::uint8_t*>(wrong), 12);
      break;
    }
    case Behaviour::halfMagic: {
      writeAll(client, reinterpret_cast<const std::uint8_t*>(magic), 6);
      std::lock_guard guard(mutex_);
      closeFd(client_);
      return true;
    }
    default:
      writeAll(client, reinterpret_cast<const std::uint8_t*>(magic), 12);
      break;
  }
  {
    std::lock_guard guard(mutex_);
    // Set after the magic is written, so a test that waited for a handshake client injects its
    // bytes behind the magic.
    ready_ = true;
  }
  changed_.notify_all();
  std::uint8_t buffer[4096];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (resetRequested_) {
        resetRequested_ = false;
        // Lingering with a zero timeout makes close send a reset instead of an orderly end of
        // stream.
        linger hard{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closeFd(client_);
        return true;
      }
      // While paused, data stays in the kernel's buffer; once that is full, TCP flow control holds
      // the client back.
      if (paused_) {
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        continue;
      }
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 20 ms limit lets the loop notice a reset or pause request even when the client sends
    // nothing.
    int ready = ::poll(fds, 2, 20);
    if (ready < 0 && errno == EINTR) continue;
    if (fds[1].revents) return false;
    if (ready <= 0 || !fds[0].revents) continue;
    auto n = ::recv(client, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard guard(mutex_);
    if (n <= 0) {
      // The socket is left open here; it is closed when the next client is accepted or the peer is
      // destroyed.
      clientClosed_ = true;
      changed_.notify_all();
      return true;
    }
    received_.insert(received_.end(), buffer, buffer + n);
    changed_.notify_all();
  }
}

bool TcpPeer::waitForClient(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // For the handshake behaviour a client counts once the magic has been sent; for the others, an
    // accepted connection is enough.
    return behaviour_ == Behaviour::handshake ? ready_ : clients_ > 0;
  });
}

int TcpPeer::clients() const {
  std::lock_guard guard(mutex_);
  return clients_;
}

bool TcpPeer::inject(std::span<const std::uint8_t> bytes) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = client_;
  }
  return fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
}

bool TcpPeer::injectFrames(const std::vector<Frame>& frames) {
  Bytes bytes;
  for (const auto& frame : frames) {
    auto encoded = encodeFrame(frame);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  return inject(bytes);
}

void TcpPeer::closeClient() {
  std::lock_guard guard(mutex_);
  // Ends just the sending half: the client sees end of stream, while the serving thread keeps
  // recording what the client still sends.
  if (client_ >= 0) ::shutdown(client_, SHUT_WR);
}

void TcpPeer::resetClient() {
  std::lock_guard guard(mutex_);
  resetRequested_ = true;  // the serving thread closes the socket with a reset
}

Bytes TcpPeer::receivedMagic() const {
  std::lock_guard guard(mutex_);
  return magic_;
}

Bytes TcpPeer::received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

std::vector<Frame> TcpPeer::receivedFrames() const { return parseFrames(received()); }

bool TcpPeer::waitForFrames(std::size_t count, Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // Parses the collected bytes afresh at each wake-up, so a frame split over several reads counts
  // once its last byte is in.
  return changed_.wait_for(lock, timeout, [&] { return parseFrames(received_).size() >= count; });
}

bool TcpPeer::waitForClientClosed(Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return clientClosed_; });
}

void TcpPeer::pauseReading(bool paused) {
  {
    std::lock_guard guard(mutex_);
    paused_ = paused;
  }
  // Wakes a paused serving thread at once instead of after its 20 ms wait.
  changed_.notify_all();
}

// ---- UdpPeer ----

UdpPeer::UdpPeer(std::string address) : address_(std::move(address)) {
  sockaddr_storage local;
  auto length = makeAddress(address_, 0, local);
  fd_ = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    closeFd(fd_);
    throw std::runtime_error("test peer cannot bind");
  }
  port_ = boundPort(fd_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

UdpPeer::~UdpPeer() {
  char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  closeFd(fd_);
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void UdpPeer::run() {
  // Larger than any UDP payload, so recv does not truncate a datagram.
  std::vector<std::uint8_t> buffer(65536);
  while (waitReadable(fd_, wake_[0])) {
    auto n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) continue;
    auto datagram = parseDatagram(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (!datagram) {
      // A datagram too short for the 5-byte header is still recorded, with its raw bytes and no
      // parsed fields, so it counts in waitForDatagrams.
      datagram = Datagram{};
      datagram->bytes.assign(buffer.begin(), buffer.begin() + n);
    }
    std::lock_guard guard(mutex_);
    received_.push_back(std::move(*datagram));
    changed_.notify_all();
  }
}

// Sends from the bound socket, so the receiver sees this peer's own port as the source. The target
// is the given port on the peer's own address.
bool UdpPeer::sendTo(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  sockaddr_storage to;
  auto length = makeAddress(address_, port, to);
  return ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length) ==
         static_cast<ssize_t>(bytes.size());
}

// Binds a temporary socket to the same address with a new port, so the datagram differs from
// sendTo's in its source port but not its source address.
bool UdpPeer::sendFromOtherPort(std::uint16_t port, std::span<const std::uint8_t> bytes) {
  sockaddr_storage to;
  auto length = makeAddress(address_, port, to);
  int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage local;
  auto localLength = makeAddress(address_, 0, local);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) == 0 &&
            ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), length) ==
                static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

std::vector<Datagram> UdpPeer::received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

bool UdpPeer::waitForDatagrams(std::size_t count, Clock::duration timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

}  // namespace CannelloniTestPeer
