#pragma once

// Name resolution on the offload pool, so that a slow look-up never holds up another
// one, a strand or the runtime. Internal to the module (includes Asio).

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "Concurrency/Offload.h"
#include "PellixCannelloni/Network/Netlink.h"

namespace PellixCannelloni::Network {

struct Resolution {
  std::vector<SocketAddress> addresses;  ///< IPv4 and IPv6 results in resolver order
  std::error_code error;                 ///< addrinfo error, or operation_canceled/timed_out when abandoned
};

/// getaddrinfo for `host` (no service, any family, the given socket type); blocks. A host in
/// square brackets ("[::1]") is looked up without them.
Resolution resolve(const std::string& host, int socketType);

/// The local wildcard for talking to `host`: :: when it resolves to IPv6 addresses only, else
/// 0.0.0.0 (also when it does not resolve). Blocks.
int wildcardFamilyFor(const std::string& host);

/// A look-up that may be abandoned: its completion runs once, with the pool's result or with the
/// error given to `abandon` — whichever comes first.
class PendingResolve {
 public:
  void abandon(std::error_code error) { complete(Resolution{{}, error}); }

  void complete(Resolution result) {
    std::function<void(Resolution)> handler;
    {
      std::lock_guard guard(mutex_);
      if (done_) return;
      done_ = true;
      if (!handler_) {
        early_ = std::move(result);
        return;
      }
      handler = std::move(handler_);
    }
    handler(std::move(result));
  }

  /// Stores the completion; when the look-up ended already, the completion runs at once.
  void arm(std::function<void(Resolution)> handler) {
    Resolution result;
    {
      std::lock_guard guard(mutex_);
      if (!done_) {
        handler_ = std::move(handler);
        return;
      }
      result = std::move(early_);
    }
    handler(std::move(result));
  }

 private:
  std::mutex mutex_;
  std::function<void(Resolution)> handler_;
  Resolution early_;
  bool done_ = false;
};

/// Resolves on the pool and completes on the handler's executor; `pending` may abandon it.
template <class Token>
auto asyncResolve(std::shared_ptr<PendingResolve> pending, std::string host, int socketType, Token&& token) {
  return asio::async_initiate<Token, void(Resolution)>(
      [pending, host = std::move(host), socketType](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The work guard keeps the handler's context running until the result is posted.
        auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
        pending->arm([shared, executor, work](Resolution result) {
          asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
          work->reset();
        });
        Concurrency::offloadDetached([pending, host = std::move(host), socketType] { pending->complete(resolve(host, socketType)); });
      },
      token);
}

}  // namespace PellixCannelloni::Network

namespace PellixCannelloni::Network {

/// Runs `job` (returning R) on the pool and completes with its result on the handler's executor.
template <class R, class Job, class Token>
auto asyncBlocking(Job job, Token&& token) {
  return asio::async_initiate<Token, void(R)>(
      [job = std::move(job)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
        Concurrency::offloadDetached([job = std::move(job), shared, executor, work]() mutable {
          R result = job();
          asio::post(executor, [shared, result = std::move(result)]() mutable { (*shared)(std::move(result)); });
          work->reset();
        });
      },
      token);
}

}  // namespace PellixCannelloni::Network
