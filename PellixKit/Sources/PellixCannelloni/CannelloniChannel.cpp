/*
 * Carries CAN frames to and from a remote cannelloni peer over TCP or UDP behind a blocking
 * channel interface. start() spawns a connect attempt on the strand, waits for its outcome,
 * publishes the link under the mutex and then spawns the receive loop, which feeds the event
 * stream. send() queues frames under the same mutex, and a single flush coroutine packs and writes
 * them. Socket work stays on the strand, while caller threads and coroutines meet in the
 * mutex-guarded fields. A lost link records its reason before the stream finishes, and close()
 * ends everything in a fixed order.
 */
#include "PellixCannelloni/CannelloniChannel.h"

#include "CANCore/CANEventLossReporter.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/this_coro.hpp>

#include "CANCore/CANChannelStats.h"
#include "CANCore/CANFilter.h"
#include "CANCore/Uptime.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Immortal.h"
#include "Concurrency/Runtime.h"
#include "PellixCannelloni/CannelloniCodec.h"
#include "Concurrency/OneShot.h"
#include "PellixCannelloni/Network/LinkMonitor.h"
#include "PellixCannelloni/Network/Resolver.h"
#include "PellixCannelloni/Network/SocketErrors.h"
#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using Network::SocketAddress;

namespace {

// Hands I/O errors back as values instead of exceptions, so the code after each await can look at
// the stop flags before it judges the error.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
using EventStream = Concurrency::AsyncStream<CANEvent>;

// Copies the raw socket address, whose length differs between IPv4 and IPv6, so the endpoint has
// to be resized to match. The port comes along as it stands in the address, and callers overwrite
// it where they need another.
template <class Protocol>
typename Protocol::endpoint endpointOf(const SocketAddress& address) {
  typename Protocol::endpoint endpoint;
  std::memcpy(endpoint.data(), &address.storage, address.length);
  endpoint.resize(address.length);
  return endpoint;
}

// An address that cannot be converted becomes an empty SocketAddress rather than an error.
template <class Endpoint>
SocketAddress addressOf(const Endpoint& endpoint) {
  return Network::SocketAddress::fromSockaddr(endpoint.data(), static_cast<socklen_t>(endpoint.size()))
      .value_or(SocketAddress{});
}

}  // namespace

/// One connected link: the socket and what the receive path shares with the channel. The socket
/// is touched only on the channel's strand.
struct Link {
  CannelloniTransport transport = CannelloniTransport::udp;
  std::unique_ptr<asio::ip::tcp::socket> tcp;
  std::unique_ptr<asio::ip::udp::socket> udp;
  // Set by close() just before it closes the socket. The receive loop checks it after each read,
  // so the read error caused by a local close is not recorded as a link loss.
  bool receiverDropped = false;  // strand only
  std::shared_ptr<Network::LinkMonitor> viability;  // set before the link is published
  SocketAddress peer;
  SocketAddress local;

  // Errors are ignored because the socket may already be shut down or closed: the receive loop
  // closes it after a malformed stream, and close() does so again later. A pending read or write
  // completes with an error and its coroutine resumes.
  void closeSocket() {
    asio::error_code ignored;
    if (tcp) {
      tcp->shutdown(asio::socket_base::shutdown_both, ignored);
      tcp->close(ignored);
    }
    if (udp) udp->close(ignored);
  }
};

/// One connect attempt; everything on the strand. A time-out or a close stops its I/O.
struct Attempt {
  // Set when the deadline passes, while aborted is set by close(). Keeping them apart lets the
  // caller be told of a time-out or of a disconnection.
  bool expired = false;
  bool aborted = false;
  std::shared_ptr<Network::PendingResolve> resolve = std::make_shared<Network::PendingResolve>();
  std::unique_ptr<asio::ip::tcp::socket> tcp;
  std::unique_ptr<asio::ip::udp::socket> udp;

  // Covers whichever stage the attempt is in: the name look-up is abandoned, and closing a socket
  // makes its pending connect, write or read complete. The flag that tells why must be set in the
  // same turn of the strand, since the resumed coroutine reads it.
  void stopIO() {
    resolve->abandon(std::make_error_code(std::errc::operation_canceled));
    asio::error_code ignored;
    if (tcp) tcp->close(ignored);
    if (udp) udp->close(ignored);
  }
};

struct CannelloniChannel::Impl : std::enable_shared_from_this<Impl> {
  Impl(CannelloniConfig config, double connectTimeout, Hooks hooks)
      : config(std::move(config)),
        connectTimeout(connectTimeout),
        hooks(std::move(hooks)),
        strand(Concurrency::Runtime::shared().makeStrand()),
        stream(EventStream::make(Concurrency::Buffering::newest, eventBufferLimit)),
        meter(std::make_shared<CANCore::CANStatsMeter>(1.0, CANFrame::StuffingModel::worstCase)),
        filterBox(std::make_shared<CANCore::CANFilterBox>()),
        delivering(std::make_shared<std::atomic<bool>>(false)),
        loss(std::make_shared<LinkLossBox>()) {}

  const CannelloniConfig config;
  const double connectTimeout;
  const Hooks hooks;
  // Runs the connect, receive and flush coroutines and the posted closes one at a time, so the
  // sockets need no lock of their own.
  Concurrency::Strand strand;
  const std::shared_ptr<EventStream> stream;
  const std::shared_ptr<CANCore::CANStatsMeter> meter;
  const std::shared_ptr<CANCore::CANFilterBox> filterBox;
  // Atomic because the receive loop reads it for each event without taking the mutex.
  const std::shared_ptr<std::atomic<bool>> delivering;
  const std::shared_ptr<LinkLossBox> loss;

  // Guards the mutable fields below. The members above are either const pointers fixed at
  // construction or, like the strand, used without it.
  std::mutex mutex;
  // Signalled when a connect attempt ends, when the queue shrinks and when the channel closes.
  // Waiters in start() and send() look for different conditions, hence notify_all and a fresh
  // check after each wake-up.
  std::condition_variable changed;
  bool closed = false;
  bool connecting = false;
  CANMode mode = CANMode::normal;
  std::shared_ptr<Link> link;
  std::shared_ptr<Attempt> attempt;
  std::deque<CANFrame> outbound;
  // True while a flush coroutine is running or about to run. It is set and cleared under the
  // mutex, which keeps writes from overlapping and datagrams in sequence order.
  bool flushing = false;
  std::uint8_t sequence = 0;
  // A write fails after send() has already returned, so the error is parked here and thrown by a
  // later send().
  std::optional<CANError> pendingSendError;

  asio::awaitable<std::shared_ptr<Link>> connect(std::shared_ptr<Attempt> attempt);
  /// The attempt's outcome as a value: a link or the error.
  struct Outcome {
    std::shared_ptr<Link> link;
    std::optional<CANError> error;
  };
  static asio::awaitable<void> connectInto(std::shared_ptr<Impl> self, std::shared_ptr<Attempt> attempt,
                                           std::shared_ptr<Concurrency::OneShot<Outcome>> outcome);
  static asio::awaitable<void> receive(std::shared_ptr<Link> link, std::shared_ptr<EventStream> stream,
                                       std::shared_ptr<CANCore::CANStatsMeter> meter,
                                       std::shared_ptr<CANCore::CANFilterBox> filterBox,
                                       std::shared_ptr<std::atomic<bool>> delivering,
                                       std::shared_ptr<LinkLossBox> loss);
  static asio::awaitable<void> flush(std::shared_ptr<Impl> self);
  /// Not closed yet. The hooks run only then: none begins once close() has begun, and while a link
  /// is up close() waits for a turn of the strand, so one already running ends before it returns.
  bool isOpen() {
    std::lock_guard guard(mutex);
    return !closed;
  }
  void startViabilityWatch(const std::shared_ptr<Link>& link);
};

namespace {

// Expiry wins if both flags are set.
CANError stoppedError(const Attempt& attempt) {
  return attempt.expired ? CANError::timedOut() : CANError::disconnected();
}

// Events the stream has to drop because the reader fell behind are counted as overruns and
// reported to the reader (`losses`).
void deliver(const CANEvent& event, EventStream& stream, CANCore::CANStatsMeter& meter,
             const CANCore::CANFilterBox& filterBox, const std::atomic<bool>& delivering,
             CANCore::CANEventLossReporter& losses) {
  // After stop() the receive loop keeps reading the socket, and what arrives is discarded here,
  // uncounted.
  if (!delivering.load()) return;
  auto now = CANCore::uptimeNanos();
  if (const auto* status = std::get_if<CANCore::CANStatusEvent>(&event)) {
    meter.recordStatus(*status, now);
  } else {
    const auto& frame = std::get<CANFrame>(event);
    // Filtered frames are dropped before the meter sees them, so the receive statistics cover only
    // frames that pass. Status events are not filtered.
    if (!filterBox.passes(frame)) return;
    meter.recordRx(frame, now);
  }
  losses.yield(stream, event, meter, now);
}

}  // namespace

// Runs on the strand and reports failure by throwing CANException. Each await may resume after the
// deadline or a close, so the flags are checked before the result is used; otherwise a cancelled
// operation would surface as an ordinary network error.
asio::awaitable<std::shared_ptr<Link>> CannelloniChannel::Impl::connect(std::shared_ptr<Attempt> attempt) {
  auto executor = co_await asio::this_coro::executor;
  // One deadline for the whole attempt: name look-up, connection and handshake.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  // A negative time-out counts as zero.
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, connectTimeout))));
  timer->async_wait([attempt](asio::error_code ec) {
    if (ec || attempt->aborted) return;
    attempt->expired = true;
    attempt->stopIO();
  });
  // Cancels the timer on each way out, by return or by exception, so it does not keep the attempt
  // alive until the deadline.
  struct Disarm {
    std::shared_ptr<asio::steady_timer> timer;
    ~Disarm() { timer->cancel(); }
  } disarm{timer};

  bool isTCP = config.transport == CannelloniTransport::tcp;
  auto resolution = co_await Network::asyncResolve(attempt->resolve, config.host, isTCP ? SOCK_STREAM : SOCK_DGRAM,
                                                   asio::use_awaitable);
  if (attempt->expired || attempt->aborted) throw CANException(stoppedError(*attempt));
  if (resolution.error) throw CANException(mapped(resolution.error));
  auto remotePort = static_cast<std::uint16_t>(config.port);

  auto link = std::make_shared<Link>();
  link->transport = config.transport;
  if (isTCP) {
    // The error reported if the look-up yields no address at all; otherwise the last address tried
    // supplies it.
    std::error_code lastError = std::make_error_code(std::errc::host_unreachable);
    bool connected = false;
    // Addresses are tried in turn under the one deadline, so a slow first address leaves less time
    // for the next. A new socket replaces the failed one each time, as the address family may
    // differ.
    for (auto address : resolution.addresses) {
      auto endpoint = endpointOf<asio::ip::tcp>(address);
      endpoint.port(remotePort);
      attempt->tcp = std::make_unique<asio::ip::tcp::socket>(executor);
      asio::error_code ec;
      attempt->tcp->open(endpoint.protocol(), ec);
      if (!ec) {
        // Option errors are not fatal: ec is overwritten by the result of the connect.
        attempt->tcp->set_option(asio::ip::tcp::no_delay(true), ec);
        attempt->tcp->set_option(asio::socket_base::keep_alive(true), ec);
        int fd = attempt->tcp->native_handle();
        // A peer that vanishes silently is noticed after about 5 s of idle time plus 3 probes 2 s
        // apart, roughly 11 s. The pending read then fails and the link counts as lost.
        int idle = 5, count = 3, interval = 2;
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        std::tie(ec) = co_await attempt->tcp->async_connect(endpoint, tuple);
      }
      if (attempt->expired || attempt->aborted) throw CANException(stoppedError(*attempt));
      if (!ec) {
        connected = true;
        break;
      }
      lastError = ec;
    }
    if (!connected) throw CANException(mapped(lastError));

    // The handshake: both sides send the magic first.
    auto [writeError, written] =
        co_await asio::async_write(*attempt->tcp, asio::buffer(connectMagic.data(), connectMagic.size()), tuple);
    if (attempt->expired || attempt->aborted) throw CANException(stoppedError(*attempt));
    if (writeError) throw CANException(mapped(writeError));
    std::array<char, 12> answer{};
    auto [readError, read] = co_await asio::async_read(*attempt->tcp, asio::buffer(answer), tuple);
    if (attempt->expired || attempt->aborted) throw CANException(stoppedError(*attempt));
    // End of file passes through to the length check: a peer that sends 5 of the 12 bytes and
    // closes is reported as closing during the handshake, not as a network error.
    if (readError && readError != asio::error::eof) throw CANException(mapped(readError));
    if (read != answer.size()) {
      throw CANException(CANError::protocolError(moduleString("peer closed during handshake")));
    }
    if (std::string_view(answer.data(), answer.size()) != connectMagic) {
      throw CANException(CANError::protocolError(moduleString("not a cannelloni peer (bad handshake)")));
    }
    // Moving the socket out of the attempt means a timer handler that still runs afterwards finds
    // nothing to close.
    link->tcp = std::move(attempt->tcp);
    asio::error_code ignored;
    link->peer = addressOf(link->tcp->remote_endpoint(ignored));
    link->local = addressOf(link->tcp->local_endpoint(ignored));
  } else {
    bool anyV4 = false;
    for (const auto& address : resolution.addresses) anyV4 = anyV4 || address.family() == AF_INET;
    // One local socket serves one address family. IPv4 is preferred when the name has any IPv4
    // address, and the first address of the chosen family is used. Connecting a UDP socket sends
    // nothing, so there is no failure that would tell to try the next one.
    int family = anyV4 ? AF_INET : AF_INET6;
    const SocketAddress* peer = nullptr;
    for (const auto& address : resolution.addresses) {
      if (address.family() == family) {
        peer = &address;
        break;
      }
    }
    if (!peer) throw CANException(mapped(Network::makeAddrinfoError(EAI_NONAME)));
    auto remote = endpointOf<asio::ip::udp>(*peer);
    remote.port(remotePort);
    auto local = endpointOf<asio::ip::udp>(SocketAddress::any(family, static_cast<std::uint16_t>(config.localPort)));
    attempt->udp = std::make_unique<asio::ip::udp::socket>(executor);
    asio::error_code ec;
    attempt->udp->open(local.protocol(), ec);
    if (!ec) attempt->udp->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) attempt->udp->bind(local, ec);
    // Connected: the kernel hands this socket only the peer's datagrams.
    if (!ec) attempt->udp->connect(remote, ec);
    if (ec) throw CANException(mapped(ec));
    // UDP has no handshake here, so a link only means that the socket is set up, not that a peer
    // answers.
    link->udp = std::move(attempt->udp);
    link->peer = addressOf(link->udp->remote_endpoint(ec));
    link->local = addressOf(link->udp->local_endpoint(ec));
  }
  co_return link;
}

// Turns exceptions into a value for the thread blocked in start(). The coroutine is detached, so
// an exception that escaped would leave the outcome empty and start() waiting until its guard time
// ran out.
asio::awaitable<void> CannelloniChannel::Impl::connectInto(std::shared_ptr<Impl> self, std::shared_ptr<Attempt> attempt,
                                                           std::shared_ptr<Concurrency::OneShot<Outcome>> outcome) {
  Outcome result;
  try {
    result.link = co_await self->connect(attempt);
  } catch (const CANException& exception) {
    result.error = exception.error();
  } catch (const std::exception& exception) {
    result.error = CANError::interfaceUnavailable(exception.what());
  }
  outcome->offer(std::move(result));
}

// Takes the shared parts rather than the Impl, so a waiting read does not keep the whole channel
// state alive.
asio::awaitable<void> CannelloniChannel::Impl::receive(std::shared_ptr<Link> link, std::shared_ptr<EventStream> stream,
                                                       std::shared_ptr<CANCore::CANStatsMeter> meter,
                                                       std::shared_ptr<CANCore::CANFilterBox> filterBox,
                                                       std::shared_ptr<std::atomic<bool>> delivering,
                                                       std::shared_ptr<LinkLossBox> loss) {
  // Larger than any UDP payload, so a datagram is never cut short.
  std::vector<std::uint8_t> buffer(65536);
  CANCore::CANEventLossReporter losses;
  if (link->transport == CannelloniTransport::tcp) {
    // Lives across reads because TCP keeps no message boundaries: a frame may begin in one read
    // and end in the next.
    CannelloniStreamDecoder decoder;
    for (;;) {
      auto [ec, n] = co_await link->tcp->async_read_some(asio::buffer(buffer), tuple);
      if (link->receiverDropped) co_return;
      if (n > 0) {
        decoder.append(std::span<const std::uint8_t>(buffer.data(), n));
        bool malformed = false;
        try {
          while (auto event = decoder.next()) deliver(*event, *stream, *meter, *filterBox, *delivering, losses);
        } catch (const CannelloniDecodeError&) {
          malformed = true;
        }
        if (malformed) {
          // The loss is recorded before the stream finishes, so a reader that sees the end finds
          // the reason in linkLoss(). Bytes after a decoding error cannot be aligned to frames
          // again, which is why TCP gives up the link where UDP drops one datagram.
          loss->record(CannelloniLinkLoss::malformedStream());
          link->closeSocket();
          stream->finish();
          co_return;
        }
      }
      if (!ec) continue;
      if (ec == asio::error::eof) {
        loss->record(CannelloniLinkLoss::peerClosed());
      } else {
        loss->record(CannelloniLinkLoss::failed(describe(ec)));
      }
      stream->finish();
      co_return;
    }
  }
  for (;;) {
    auto [ec, n] = co_await link->udp->async_receive(asio::buffer(buffer), tuple);
    if (link->receiverDropped) co_return;
    if (!ec && n > 0) {
      try {
        for (const auto& event : CannelloniCodec::decodeDatagram(std::span<const std::uint8_t>(buffer.data(), n))) {
          deliver(event, *stream, *meter, *filterBox, *delivering, losses);
        }
      } catch (const CannelloniDecodeError&) {
        // Not a cannelloni datagram: dropped whole, the link stays up.
      }
    }
    // An ICMP "port unreachable" for an earlier datagram is no loss of the link.
    if (!ec || ec == asio::error::connection_refused) continue;
    loss->record(CannelloniLinkLoss::failed(describe(ec)));
    stream->finish();
    co_return;
  }
}

// Sends batches until the queue is empty or the channel closes. It holds a reference to the Impl,
// so the state outlives the channel object while a write is pending.
asio::awaitable<void> CannelloniChannel::Impl::flush(std::shared_ptr<Impl> self) {
  for (;;) {
    if (self->hooks.beforeBatch && self->isOpen()) self->hooks.beforeBatch();
    std::vector<CANFrame> batch;
    CannelloniCodec::Packed packed;
    std::optional<std::uint8_t> sequence;
    std::shared_ptr<Link> link;
    {
      std::lock_guard guard(self->mutex);
      if (self->outbound.empty() || !self->link || self->closed) {
        // Cleared under the same lock as the check for an empty queue. A send() either queues its
        // frame before the check and this loop takes it, or sees false afterwards and starts a new
        // flush.
        self->flushing = false;
        self->changed.notify_all();
        co_return;
      }
      link = self->link;
      // No batch holds more frames than the smallest frames (5 bytes) fill.
      auto take = std::min(self->outbound.size(), CannelloniCodec::maxDatagramSize / 5);
      batch.assign(self->outbound.begin(), self->outbound.begin() + static_cast<std::ptrdiff_t>(take));
      if (link->transport == CannelloniTransport::tcp) {
        packed = CannelloniCodec::encodeFrames(batch, CannelloniCodec::maxDatagramSize);
      } else {
        // Copied before the increment, so the hook gets the number the datagram carried. The
        // counter is 8 bits wide and goes from 255 back to 0; over TCP the copy stays empty.
        sequence = self->sequence;
        packed = CannelloniCodec::encodeDatagram(batch, self->sequence, CannelloniCodec::maxDatagramSize);
        ++self->sequence;
      }
      // The packer may take fewer frames than offered. If 40 are offered and 25 fit, the batch
      // shrinks to 25 for the statistics and 15 stay queued for the next round.
      batch.resize(packed.frameCount);
      self->outbound.erase(self->outbound.begin(),
                           self->outbound.begin() + static_cast<std::ptrdiff_t>(packed.frameCount));
      // Room in the queue: wakes senders blocked at the limit.
      self->changed.notify_all();
    }
    asio::error_code ec;
    if (link->tcp) {
      std::tie(ec, std::ignore) = co_await asio::async_write(*link->tcp, asio::buffer(packed.bytes), tuple);
    } else {
      std::tie(ec, std::ignore) = co_await link->udp->async_send(asio::buffer(packed.bytes), tuple);
    }
    // Frames count as transmitted only once the write succeeded. A failed batch has already left
    // the queue and is not retried.
    if (!ec) {
      auto now = CANCore::uptimeNanos();
      for (const auto& frame : batch) self->meter->recordTx(frame, now);
      if (self->hooks.batchSent && self->isOpen()) self->hooks.batchSent(batch.size(), packed.bytes.size(), sequence);
    } else {
      std::lock_guard guard(self->mutex);
      self->pendingSendError = mapped(ec);
    }
  }
}

void CannelloniChannel::Impl::startViabilityWatch(const std::shared_ptr<Link>& link) {
  // The link owns the monitor and the monitor holds this callback, so a strong reference would be
  // a cycle that keeps both alive. The callback runs outside the strand, so it finishes the stream
  // but leaves the socket alone.
  std::weak_ptr<Link> weakLink = link;
  auto peer = link->peer;
  auto local = link->local;
  auto stream = this->stream;
  auto loss = this->loss;
  link->viability = Network::LinkMonitor::start(
      Concurrency::Runtime::shared().executor(), [weakLink, stream, loss, peer, local](Network::RouteQuery& query) {
        if (weakLink.expired()) return;
        auto viable = query.reaches(peer, local);
        if (!viable || *viable) return;  // still reachable, or no verdict from the kernel
        loss->record(CannelloniLinkLoss::pathLost());
        stream->finish();
      });
}

// ---- the channel ----

const CANError& CannelloniChannel::localNetworkDenied() {
  static const Concurrency::Immortal<CANError> error(CANError::interfaceUnavailable(moduleString(
      "Local network access denied \u2014 allow Pellix under this machine\u2019s firewall settings")));
  return error.get();
}

CannelloniChannel::CannelloniChannel(CannelloniConfig config, double connectTimeout)
    : CannelloniChannel(std::move(config), connectTimeout, Hooks{}) {}

CannelloniChannel::CannelloniChannel(CannelloniConfig config, double connectTimeout, Hooks hooks)
    : impl_(std::make_shared<Impl>(std::move(config), connectTimeout, std::move(hooks))) {}

CannelloniChannel::~CannelloniChannel() { close(); }

const CannelloniConfig& CannelloniChannel::config() const noexcept { return impl_->config; }

// Each call returns the same stream, created with the channel and finished when the link is lost
// or the channel closes.
std::shared_ptr<Concurrency::AsyncStream<CANEvent>> CannelloniChannel::events() { return impl_->stream; }

// close() records no loss of its own, so an empty value after the stream ends points to a local
// close.
std::optional<CannelloniLinkLoss> CannelloniChannel::linkLoss() const { return impl_->loss->value(); }

std::string CannelloniChannel::describe(const std::error_code& error) { return Network::describe(error); }

CANError CannelloniChannel::mapped(const std::error_code& error) {
  return CANError::interfaceUnavailable(describe(error));
}

// Blocks the caller until the attempt is over, so it must not be called on the channel's strand,
// where the attempt itself has to run. The bit rate is ignored.
void CannelloniChannel::start(const CANCore::CANBitrate&, CANMode mode) {
  auto& d = *impl_;
  std::shared_ptr<Attempt> attempt;
  {
    std::unique_lock lock(d.mutex);
    if (d.closed) throw CANException(CANError::disconnected());
    d.mode = mode;
    // A start while another one connects waits for it and then sees its outcome.
    d.changed.wait(lock, [&] { return !d.connecting; });
    if (d.closed) throw CANException(CANError::disconnected());
    // Already connected: a start() after stop() only resumes delivery and sets the mode, without a
    // new connection.
    if (d.link) {
      d.delivering->store(true);
      return;
    }
    // Ports must lie in 1 to 65535, and the local one matters for UDP alone. Both are checked
    // before connecting is set, so these errors leave nothing to undo.
    if (d.config.port <= 0 || d.config.port > 65535) {
      throw CANException(CANError::interfaceUnavailable(moduleFormat("bad port %lld", d.config.port)));
    }
    if (d.config.transport == CannelloniTransport::udp && (d.config.localPort <= 0 || d.config.localPort > 65535)) {
      throw CANException(CANError::interfaceUnavailable(moduleFormat("bad local port %lld", d.config.localPort)));
    }
    attempt = std::make_shared<Attempt>();
    d.attempt = attempt;
    // Dropped again in the locked block below whether the attempt worked or not, because other
    // callers of start() wait for it.
    d.connecting = true;
  }

  std::shared_ptr<Link> link;
  std::optional<CANError> failure;
  auto outcome = std::make_shared<Concurrency::OneShot<Impl::Outcome>>();
  asio::co_spawn(d.strand, Impl::connectInto(impl_, attempt, outcome), asio::detached);
  // The attempt ends itself at its deadline; this wait only guards against a stalled runtime.
  auto result = outcome->waitFor(std::chrono::duration<double>(std::max(0.0, d.connectTimeout) + 10.0));
  if (!result) {
    // On the strand, after or instead of the attempt's end: whatever it made is closed.
    asio::post(d.strand, [attempt, outcome] {
      attempt->expired = true;
      attempt->stopIO();
      if (auto late = outcome->value(); late && late->link) late->link->closeSocket();
    });
    failure = CANError::timedOut();
  } else {
    link = std::move(result->link);
    failure = std::move(result->error);
  }

  if (link) d.startViabilityWatch(link);  // before the link is published: close may stop it
  bool closedMeanwhile = false;
  {
    std::lock_guard lock(d.mutex);
    d.connecting = false;
    d.attempt.reset();
    // Read under the lock that publishes the link. Either close() came first and the link is
    // discarded here, or it comes later and finds the link to close.
    closedMeanwhile = d.closed;
    if (link && !closedMeanwhile) {
      d.link = link;
      d.delivering->store(true);
      d.meter->markStart();
    }
  }
  d.changed.notify_all();
  if (link && closedMeanwhile) {
    // Closed while connecting: the new connection must not outlive the channel.
    if (link->viability) link->viability->stop();
    asio::post(d.strand, [link] { link->closeSocket(); });
    throw CANException(CANError::disconnected());
  }
  if (failure) throw CANException(std::move(*failure));
  // If close() slips in before this, the first read fails on the closed socket and the loop leaves
  // quietly, because receiverDropped is set.
  asio::co_spawn(d.strand, Impl::receive(link, d.stream, d.meter, d.filterBox, d.delivering, d.loss), asio::detached);
}

// Keeps the connection up: incoming events are discarded and send() refuses new frames, while
// frames already queued still go out.
void CannelloniChannel::stop() {
  std::lock_guard lock(impl_->mutex);
  impl_->delivering->store(false);
  impl_->mode = CANMode::listenOnly;
}

// Returns once the frame is queued, not when it is written. It blocks while the queue is full, so
// it must not be called on the strand that empties the queue.
void CannelloniChannel::send(const CANFrame& frame, CANCore::CANSendOptions) {
  auto& d = *impl_;
  bool spawn = false;
  {
    std::unique_lock lock(d.mutex);
    if (!d.link || d.closed) throw CANException(CANError::disconnected());
    if (d.mode == CANMode::listenOnly) {
      throw CANException(CANError::notSupported(moduleString("transmit while the bus is listen-only")));
    }
    // For example, id 0x800 is refused as an 11-bit identifier but accepted as an extended one.
    auto limit = frame.isExtended ? 0x1FFFFFFFu : 0x7FFu;
    if (frame.id > limit) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", frame.id);
      throw CANException(CANError::invalidFrame(std::string("id 0x") + hex + " out of range for " +
                                                (frame.isExtended ? "29-bit" : "11-bit") + " identifier"));
    }
    // Reports an earlier failure once. The frame passed to this call is not queued, so the caller
    // has to send it again.
    if (d.pendingSendError) {
      auto error = std::move(*d.pendingSendError);
      d.pendingSendError.reset();
      throw CANException(std::move(error));
    }
    for (;;) {
      if (d.outbound.size() >= transmitQueueLimit) {
        if (d.closed) throw CANException(CANError::disconnected());
        // Woken by the flush or by close(). close() empties the queue, so the loop then falls
        // through to the check below and throws.
        d.changed.wait(lock);
        continue;
      }
      if (d.closed || !d.link) throw CANException(CANError::disconnected());
      d.outbound.push_back(frame);
      // Decided under the lock, so two senders cannot both start a flush.
      if (!d.flushing) {
        d.flushing = true;
        spawn = true;
      }
      break;
    }
  }
  if (spawn) asio::co_spawn(d.strand, Impl::flush(impl_), asio::detached);
}

void CannelloniChannel::setFilters(std::vector<CANCore::CANFilter> filters) { impl_->filterBox->set(std::move(filters)); }

std::optional<CANCore::CANChannelStats> CannelloniChannel::statistics() {
  auto stats = impl_->meter->snapshot(500000, CANCore::uptimeNanos());
  // start() ignores the bit rate, so there is no real one to base a bus load on.
  stats.busLoad.reset();
  return stats;
}

// Marks the channel closed first, so no new send or hook begins, then stops the viability watch,
// closes the socket on the strand and finishes the stream last. A repeated call returns at once,
// even if the first is still waiting.
void CannelloniChannel::close() {
  auto& d = *impl_;
  std::shared_ptr<Link> link;
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(d.mutex);
    if (d.closed) return;
    d.closed = true;
    d.delivering->store(false);
    d.outbound.clear();
    link = std::move(d.link);
    // Copied rather than moved, as start() is still waiting for this attempt and clears the field
    // itself.
    attempt = d.attempt;
  }
  d.changed.notify_all();
  if (attempt) {
    asio::post(d.strand, [attempt] {
      attempt->aborted = true;
      attempt->stopIO();
    });
  }
  if (link) {
    if (link->viability) link->viability->stop();
    auto done = std::make_shared<Concurrency::OneShot<bool>>();
    asio::post(d.strand, [link, done] {
      link->receiverDropped = true;
      link->closeSocket();
      done->offer(true);
    });
    // The wait is bounded, so a stalled strand delays close() by closeTimeout at most. Called from
    // the strand itself, for instance in a hook, it would spend all of that time.
    done->waitFor(std::chrono::duration<double>(closeTimeout));
  }
  d.stream->finish();
}

}  // namespace PellixCannelloni
