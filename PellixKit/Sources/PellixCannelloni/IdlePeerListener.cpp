/*
 * Tells whether a remote peer is sending cannelloni datagrams, through a UDP socket that is read
 * and never written. start() checks the configuration, resolves the host on the pool and passes
 * the result to setUp() on the strand, which opens the socket and begins the receive loop. A path
 * that cannot listen finishes `heard`, so a reader is not left waiting. A stop may fall between
 * any two of these steps: `stopped` and `socket`, both under `mutex`, decide whether setUp() or
 * the stopping side closes the socket. Once stopped, a listener cannot be started again.
 */
#include "PellixCannelloni/IdlePeerListener.h"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Runtime.h"
#include "PellixCannelloni/CannelloniCodec.h"
#include "Concurrency/OneShot.h"
#include "PellixCannelloni/Network/Resolver.h"

namespace PellixCannelloni {

using HeardStream = Concurrency::AsyncStream<std::monostate>;

struct IdlePeerListener::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(CannelloniConfig config)
      : config(std::move(config)),
        strand(Concurrency::Runtime::shared().makeStrand()),
        heard(HeardStream::make(Concurrency::Buffering::newest, 1)) {}

  const CannelloniConfig config;
  Concurrency::Strand strand;
  // Keeps one unread value, so a burst of datagrams that nobody reads collapses into a single
  // signal.
  const std::shared_ptr<HeardStream> heard;

  // Guards `socket`, `started` and `stopped`, which the callers' threads and the strand share.
  std::mutex mutex;
  std::shared_ptr<asio::ip::udp::socket> socket;  // made and used on the strand
  bool started = false;
  bool stopped = false;

  std::array<std::uint8_t, 65536> buffer{};  // strand only

  /// Keeps the socket unless the listener was stopped meanwhile (then it is closed here).
  bool adopt(const std::shared_ptr<asio::ip::udp::socket>& candidate) {
    {
      // The check and the store happen under one lock: a stop either finds the socket here and
      // closes it, or has set `stopped` first and the candidate is closed below.
      std::lock_guard guard(mutex);
      if (!stopped) {
        socket = candidate;
        return true;
      }
    }
    asio::error_code ignored;
    candidate->close(ignored);
    return false;
  }

  void setUp(const Network::Resolution& resolution);
  void receive(std::shared_ptr<asio::ip::udp::socket> socket);
  std::shared_ptr<asio::ip::udp::socket> takeForStop();
};

// Runs on the strand once the name is resolved. IPv4 wins when the host has both families: for an
// IPv6 address followed by an IPv4 one, `family` is AF_INET and `peer` the second entry. An empty
// resolution also selects AF_INET, but finds no peer and ends `heard`.
void IdlePeerListener::Impl::setUp(const Network::Resolution& resolution) {
  bool anyV4 = false;
  for (const auto& address : resolution.addresses) anyV4 = anyV4 || address.family() == AF_INET;
  int family = anyV4 || resolution.addresses.empty() ? AF_INET : AF_INET6;
  const Network::SocketAddress* peer = nullptr;
  for (const auto& address : resolution.addresses) {
    if (address.family() == family) {
      peer = &address;
      break;
    }
  }
  if (!peer) {  // the peer's host does not resolve: nothing can be heard from it
    heard->finish();
    return;
  }
  asio::ip::udp::endpoint remote;
  std::memcpy(remote.data(), &peer->storage, peer->length);
  remote.resize(peer->length);
  // Set after the copy, so the configured port replaces whatever port the resolved address
  // carried.
  remote.port(static_cast<std::uint16_t>(config.port));
  // The local address takes the peer's family, because a socket of one family cannot connect to an
  // address of the other.
  auto any = Network::SocketAddress::any(family, static_cast<std::uint16_t>(config.localPort));
  asio::ip::udp::endpoint local;
  std::memcpy(local.data(), &any.storage, any.length);
  local.resize(any.length);

  auto candidate = std::make_shared<asio::ip::udp::socket>(strand);
  asio::error_code ec;
  candidate->open(local.protocol(), ec);
  // Must come before bind(), which is where address reuse takes effect.
  if (!ec) candidate->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) candidate->bind(local, ec);
  // Connected to the peer: the kernel delivers only datagrams from its host and port.
  if (!ec) candidate->connect(remote, ec);
  if (ec) {
    candidate->close(ec);
    heard->finish();
    return;
  }
  if (!adopt(candidate)) return;
  receive(candidate);
}

// Reads one datagram and arms itself again from the handler, so one receive is pending at a time
// and `buffer` has one user. The handler owns the socket but refers to the listener weakly, so a
// pending read does not prolong the listener's life.
void IdlePeerListener::Impl::receive(std::shared_ptr<asio::ip::udp::socket> socket) {
  std::weak_ptr<Impl> weak = weak_from_this();
  socket->async_receive(asio::buffer(buffer), [weak, socket](asio::error_code ec, std::size_t n) {
    auto self = weak.lock();
    if (!self) return;
    if (!ec && n > 0) {
      try {
        // The decoded result is dropped: decoding serves as the test of whether the datagram is
        // cannelloni, and a failed one throws past the yield.
        CannelloniCodec::decodeDatagram(std::span<const std::uint8_t>(self->buffer.data(), n));
        self->heard->yield(std::monostate{});
      } catch (const CannelloniDecodeError&) {
        // Not cannelloni: ignored.
      }
    }
    // An ICMP "port unreachable" for something sent earlier is no failure of the listener.
    if (!ec || ec == asio::error::connection_refused) {
      self->receive(socket);
      return;
    }
    // Reached on any other error, including the abort caused by closing the socket; the loop ends
    // here.
    self->heard->finish();
  });
}

// Moving the pointer out leaves `socket` null, so just one caller gets the socket to close, and a
// second stop or the destructor finds nothing left to do.
std::shared_ptr<asio::ip::udp::socket> IdlePeerListener::Impl::takeForStop() {
  std::lock_guard guard(mutex);
  stopped = true;
  return std::move(socket);
}

IdlePeerListener::IdlePeerListener(CannelloniConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

IdlePeerListener::~IdlePeerListener() {
  auto socket = impl_->takeForStop();
  impl_->heard->finish();
  if (socket) {
    // The destructor does not wait for the close; the posted lambda holds the socket itself and
    // needs nothing from the listener.
    asio::post(impl_->strand, [socket] {
      asio::error_code ignored;
      socket->close(ignored);
    });
  }
}

std::shared_ptr<Concurrency::AsyncStream<std::monostate>> IdlePeerListener::heard() { return impl_->heard; }

void IdlePeerListener::start() {
  {
    std::lock_guard guard(impl_->mutex);
    // A second start() does nothing, and neither does one that follows a stop.
    if (impl_->started || impl_->stopped) return;
    impl_->started = true;
  }
  const auto& config = impl_->config;
  bool usable = config.transport == CannelloniTransport::udp && config.localPort >= 1 && config.localPort <= 65535 &&
                config.port >= 1 && config.port <= 65535;
  if (!usable) {
    impl_->heard->finish();
    return;
  }
  std::weak_ptr<Impl> weak = impl_;
  auto strand = impl_->strand;
  // The name look-up blocks: it runs on the pool, the set-up then on the listener's strand.
  Concurrency::offloadDetached([weak, strand, host = config.host] {
    {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard guard(self->mutex);
      if (self->stopped) return;
    }
    auto resolution = Network::resolve(host, SOCK_DGRAM);
    asio::post(strand, [weak, resolution = std::move(resolution)] {
      if (auto self = weak.lock()) self->setUp(resolution);
    });
  });
}

namespace {

asio::awaitable<void> closeSocket(std::shared_ptr<asio::ip::udp::socket> socket) {
  asio::error_code ignored;
  socket->close(ignored);
  co_return;
}

}  // namespace

asio::awaitable<void> IdlePeerListener::stop() {
  auto socket = impl_->takeForStop();
  impl_->heard->finish();
  if (!socket) co_return;
  // Closing on the strand ends the pending read and frees the port at once. (No lambda here:
  // g++ 12 mishandles lambda temporaries inside coroutines.)
  co_await asio::co_spawn(impl_->strand, closeSocket(std::move(socket)), asio::use_awaitable);
}

// Must not be called from the strand: the posted close could not run while this waits, so the full
// `stopTimeout` would pass.
void IdlePeerListener::stopBlocking() {
  auto socket = impl_->takeForStop();
  impl_->heard->finish();
  if (!socket) return;
  // Shared with the lambda, so a close that runs after the timeout still has a valid object to
  // report to.
  auto done = std::make_shared<Concurrency::OneShot<bool>>();
  asio::post(impl_->strand, [socket, done] {
    asio::error_code ignored;
    socket->close(ignored);
    done->offer(true);
  });
  done->waitFor(std::chrono::duration<double>(stopTimeout));
}

}  // namespace PellixCannelloni
