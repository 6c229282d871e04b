/*
 * Finds out whether a host responds by resolving its name and trying a TCP connection to each
 * address in turn. The work runs as a coroutine on its own strand, next to a timer on the same
 * strand; whichever finishes first offers the answer. When the timer fires it also stops the
 * pending resolve or connect, and the coroutine sees the over flag on resuming and leaves. The
 * blocking entry point starts the same probe on the shared runtime and waits for its outcome.
 */
#include "PellixCannelloni/HostProbe.h"

#include <sys/socket.h>

#include <chrono>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>

#include "Concurrency/Runtime.h"
#include "Concurrency/OneShot.h"
#include "PellixCannelloni/Network/Resolver.h"
#include "PellixCannelloni/Network/SocketErrors.h"
#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

namespace {

using Result = HostProbe::Result;

// Shared by the coroutine and the timer handler, so it lives until both have let go of it. The
// socket is kept here so that the handler can close it during a connect.
struct Probe {
  Concurrency::OneShot<Result> answer;
  std::shared_ptr<Network::PendingResolve> resolve = std::make_shared<Network::PendingResolve>();
  std::unique_ptr<asio::ip::tcp::socket> socket;
  bool over = false;  // on the probe's strand
  std::string host;

  void stopIO() {
    // Set before anything is cancelled, so the resumed coroutine finds it and does not move on to
    // the next address.
    over = true;
    resolve->abandon(std::make_error_code(std::errc::timed_out));
    asio::error_code ignored;
    if (socket) socket->close(ignored);
  }
};

Result classify(const std::error_code& error) {
  // A refusal is itself a reply from the host, so it counts as up although nothing listens on the
  // port.
  if (error == asio::error::connection_refused) return Result::up();
  return Result::down(Network::describe(error));
}

/// Runs on a strand of its own: the time-out and the connection race for the one answer.
asio::awaitable<void> run(std::shared_ptr<Probe> probe, std::string host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(HostProbe::timeout)));
  timer->async_wait([probe, host](asio::error_code ec) {
    // A cancelled wait arrives here with an error and must not report a time-out.
    if (ec) return;
    probe->answer.offer(Result::down(moduleFormat("No response from %@", host)));
    probe->stopIO();
  });
  // Its destructor runs on every way out of the coroutine, so no return path leaves the timer
  // armed or the connection open.
  struct Disarm {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<Probe> probe;
    ~Disarm() {
      timer->cancel();
      asio::error_code ignored;
      if (probe->socket) probe->socket->close(ignored);  // the probe's connection ends with it
    }
  } disarm{timer, probe};

  auto resolution = co_await Network::asyncResolve(probe->resolve, host, SOCK_STREAM, asio::use_awaitable);
  if (probe->over) co_return;
  if (resolution.error) {
    probe->answer.offer(classify(resolution.error));
    co_return;
  }
  std::error_code last;
  for (auto address : resolution.addresses) {
    asio::ip::tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address.storage, address.length);
    endpoint.resize(address.length);
    endpoint.port(port);
    // Each address gets a new socket, since one opened for IPv4 cannot connect to an IPv6 address.
    // Replacing the pointer closes the previous one.
    probe->socket = std::make_unique<asio::ip::tcp::socket>(executor);
    // as_tuple returns the error instead of throwing it, so a failed address leads on to the next.
    auto [ec] = co_await probe->socket->async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (probe->over) co_return;
    if (!ec || ec == asio::error::connection_refused) {
      probe->answer.offer(Result::up());
      co_return;
    }
    last = ec;
  }
  // With no addresses the loop never sets an error, and host_unreachable stands in for it.
  probe->answer.offer(classify(last ? last : std::make_error_code(std::errc::host_unreachable)));
}

}  // namespace

asio::awaitable<Result> HostProbe::probe(std::string host, std::int64_t port) {
  // Checked before the narrowing to 16 bits, which would turn 65536 into 0.
  if (port <= 0 || port > 65535) co_return Result::inconclusive(moduleFormat("Bad port %lld", port));
  auto executor = co_await asio::this_coro::executor;
  auto probe = std::make_shared<Probe>();
  probe->host = host;
  // Completes only when run has ended, so the answer is read after the race is over.
  co_await asio::co_spawn(asio::make_strand(executor), run(probe, std::move(host), static_cast<std::uint16_t>(port)),
                          asio::use_awaitable);
  co_return probe->answer.value().value_or(Result::down(moduleFormat("No response from %@", probe->host)));
}

namespace {

asio::awaitable<void> probeInto(std::string host, std::int64_t port,
                                std::shared_ptr<Concurrency::OneShot<Result>> outcome) {
  outcome->offer(co_await HostProbe::probe(std::move(host), port));
}

}  // namespace

// Blocks the calling thread until the probe answers. Do not call it from a thread of the shared
// runtime, which the probe itself needs in order to run.
Result HostProbe::probeBlocking(const std::string& host, std::int64_t port) {
  auto outcome = std::make_shared<Concurrency::OneShot<Result>>();
  asio::co_spawn(Concurrency::Runtime::shared().executor(), probeInto(host, port, outcome), asio::detached);
  return outcome->wait();
}

}  // namespace PellixCannelloni
