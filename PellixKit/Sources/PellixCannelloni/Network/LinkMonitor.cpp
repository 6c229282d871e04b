/*
 * Turns rtnetlink multicast events into settled callbacks. start() opens the sockets and arms the
 * first read; each read then restarts the settle timer and arms the next, and the timer's expiry
 * calls `onChange`. The event contents are not parsed: they merely signal that something changed,
 * and the callback asks for the current state through `query`. Reads, timer and callback run on
 * one strand, so apart from the atomic `stopped` their state needs no lock.
 */
#include "PellixCannelloni/Network/LinkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/generic/raw_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace PellixCannelloni::Network {

struct LinkMonitor::Impl {
  Impl(const Concurrency::Executor& executor, int fd)
      : strand(asio::make_strand(executor)), socket(strand), timer(strand) {
    asio::error_code ec;
    socket.assign(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), fd, ec);
    // The socket owns `fd` after a successful assign; otherwise it is closed here, and start()
    // notices through is_open() and gives up.
    if (ec) ::close(fd);
  }

  Concurrency::Strand strand;
  asio::basic_raw_socket<asio::generic::raw_protocol, Concurrency::Strand> socket;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             Concurrency::Strand>
      timer;
  RouteQuery query;
  Callback onChange;
  std::chrono::milliseconds settle{200};
  std::array<char, 16384> buffer{};
  // Set by stop() on the calling thread and read by the handlers on the strand, hence atomic.
  std::atomic<bool> stopped{false};
  bool settling = false;
};

LinkMonitor::LinkMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinkMonitor::~LinkMonitor() = default;

std::shared_ptr<LinkMonitor> LinkMonitor::start(const Concurrency::Executor& executor, Callback onChange,
                                                std::chrono::milliseconds settle) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(executor, fd);
  if (!impl->socket.is_open() || !impl->query.valid()) return nullptr;
  impl->onChange = std::move(onChange);
  impl->settle = settle;
  auto monitor = std::make_shared<LinkMonitor>(std::move(impl));
  std::weak_ptr<LinkMonitor> weak = monitor;
  // The first read is armed on the strand, after the shared pointer exists, because receive()
  // depends on weak_from_this().
  asio::dispatch(monitor->impl_->strand, [weak] {
    auto self = weak.lock();
    if (!self || self->impl_->stopped) return;
    self->receive();
    if (self->impl_->onChange) self->impl_->onChange(self->impl_->query);  // the state at the start
  });
  return monitor;
}

RouteQuery& LinkMonitor::query() noexcept { return impl_->query; }

void LinkMonitor::receive() {
  if (impl_->stopped) return;
  std::weak_ptr<LinkMonitor> weak = weak_from_this();
  impl_->socket.async_receive(asio::buffer(impl_->buffer), [weak](asio::error_code ec, std::size_t) {
    auto self = weak.lock();
    if (!self || self->impl_->stopped) return;
    // These two errors mean that the socket was closed, so the loop must not arm another read.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    // An overrun (ENOBUFS) means events were lost: treat it as a change too.
    self->scheduleSettle();
    self->receive();
  });
}

void LinkMonitor::scheduleSettle() {
  // Every event pushes the report back, so a burst is reported once it has settled.
  impl_->settling = true;
  // Moving the expiry cancels the pending wait, whose handler then returns on its error. With a
  // settle time of 200 ms, events at 0, 150 and 300 ms give one report at about 500 ms.
  impl_->timer.expires_after(impl_->settle);
  std::weak_ptr<LinkMonitor> weak = weak_from_this();
  impl_->timer.async_wait([weak](asio::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->impl_->stopped || !self->impl_->settling) return;
    self->impl_->settling = false;
    if (self->impl_->onChange) self->impl_->onChange(self->impl_->query);
  });
}

void LinkMonitor::stop() {
  // The exchange lets the first caller alone post the cleanup.
  if (impl_->stopped.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(impl_->strand, [self] {
    asio::error_code ignored;
    self->impl_->timer.cancel();
    self->impl_->socket.close(ignored);
    // Cleared on the strand, where the handlers read it; this also releases whatever the callback
    // captured.
    self->impl_->onChange = nullptr;
  });
}

}  // namespace PellixCannelloni::Network
