#include "PellixCannelloni/Network/Resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "Concurrency/Thread.h"
#include "PellixCannelloni/Network/SocketErrors.h"

namespace PellixCannelloni::Network {

namespace {

class BlockingPool {
 public:
  static constexpr std::size_t maxThreads = 32;
  static constexpr auto idleTime = std::chrono::seconds(5);

  ~BlockingPool() {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      threads = std::move(threads_);
    }
    wake_.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    std::lock_guard guard(mutex_);
    for (auto& thread : finished_) {
      if (thread.joinable()) thread.join();
    }
  }

  void run(std::function<void()> job) {
    std::vector<std::thread> reap;
    {
      std::lock_guard guard(mutex_);
      jobs_.push_back(std::move(job));
      reap = std::move(finished_);
      if (idle_ == 0 && busy_ < maxThreads) {
        ++busy_;
        threads_.emplace_back([this] { work(); });
      }
    }
    wake_.notify_one();
    for (auto& thread : reap) thread.join();
  }

 private:
  void work() {
    Concurrency::setThreadName("pellix.resolve");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
      }
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, idleTime, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
    }
    --busy_;
    // Hand this thread's handle over to be joined by the next caller (or the destructor).
    auto self = std::this_thread::get_id();
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == self) {
        finished_.push_back(std::move(*it));
        threads_.erase(it);
        break;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> finished_;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

BlockingPool& pool() {
  static BlockingPool instance;
  return instance;
}

}  // namespace

void runBlocking(std::function<void()> job) { pool().run(std::move(job)); }

Resolution resolve(const std::string& host, int socketType) {
  Resolution result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    result.error = status == EAI_SYSTEM ? std::error_code(errno, std::system_category()) : makeAddrinfoError(status);
    return result;
  }
  for (auto* entry = list; entry; entry = entry->ai_next) {
    if (auto address = SocketAddress::fromSockaddr(entry->ai_addr, entry->ai_addrlen)) {
      result.addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(list);
  if (result.addresses.empty()) result.error = makeAddrinfoError(EAI_NONAME);
  return result;
}

int wildcardFamilyFor(const std::string& host) {
  auto resolution = resolve(host, SOCK_DGRAM);
  bool v4 = false;
  bool v6 = false;
  for (const auto& address : resolution.addresses) {
    v4 = v4 || address.family() == AF_INET;
    v6 = v6 || address.family() == AF_INET6;
  }
  return (!v4 && v6) ? AF_INET6 : AF_INET;
}

}  // namespace PellixCannelloni::Network
