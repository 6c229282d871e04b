/*
 * Scripts what a broker learns about remote peers: probe and diagnosis answers, peer traffic and
 * network-path changes. The broker gets a set of callbacks; calling them counts the request and
 * returns the preset answer, or makes a fake listener and keeps it so the test can find it by
 * host. Listener and path events travel through unbounded streams, while the answers, counters and
 * listener list are guarded by a mutex.
 */
#include "FakeReachability.h"

#include <thread>

namespace BrokerFakes {

FakePeerListener::FakePeerListener(PellixCannelloni::CannelloniConfig config)
    : config_(std::move(config)), heard_(Concurrency::AsyncStream<std::monostate>::make(Concurrency::Buffering::unbounded)) {}

std::shared_ptr<Concurrency::AsyncStream<std::monostate>> FakePeerListener::heard() { return heard_; }

void FakePeerListener::start() {
  std::lock_guard lock(mutex_);
  started_ = true;
}

// An asio awaitable starts lazily, so the flag is set and the stream finished when the result is
// awaited, not when this is called.
asio::awaitable<void> FakePeerListener::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  heard_->finish();
  co_return;
}

void FakePeerListener::hear() { heard_->yield(std::monostate{}); }
void FakePeerListener::endByItself() { heard_->finish(); }

bool FakePeerListener::isStarted() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool FakePeerListener::isStopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

FakeReachability::FakeReachability() : paths_(Concurrency::AsyncStream<bool>::make(Concurrency::Buffering::unbounded)) {}

PellixBroker::RemoteCollaborators FakeReachability::collaborators() {
  PellixBroker::RemoteCollaborators c;
  c.hostProbe = [this](std::string, std::int64_t) -> asio::awaitable<PellixCannelloni::HostProbe::Result> {
    // The lock is held across no co_await, so the coroutine cannot suspend while owning the mutex.
    std::lock_guard lock(mutex_);
    ++hostProbes_;
    co_return hostAnswer_;
  };
  c.routeDiagnosis = [this](std::string) -> asio::awaitable<PellixCannelloni::RouteDiagnosis::Finding> {
    std::lock_guard lock(mutex_);
    ++diagnoses_;
    co_return finding_;
  };
  c.peerListener = [this](const PellixCannelloni::CannelloniConfig& config) -> std::shared_ptr<PellixCannelloni::PeerListening> {
    auto listener = std::make_shared<FakePeerListener>(config);
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
    return listener;
  };
  auto paths = paths_;
  // Captures the stream pointer itself, unlike the callbacks above, which reach their state
  // through this object.
  c.networkPaths = [paths] { return paths; };
  return c;
}

void FakeReachability::setHostAnswer(PellixCannelloni::HostProbe::Result answer) {
  std::lock_guard lock(mutex_);
  hostAnswer_ = std::move(answer);
}

void FakeReachability::setRouteFinding(PellixCannelloni::RouteDiagnosis::Finding finding) {
  std::lock_guard lock(mutex_);
  finding_ = std::move(finding);
}

void FakeReachability::pathChanged(bool up) { paths_->yield(up); }

int FakeReachability::hostProbeCount() const {
  std::lock_guard lock(mutex_);
  return hostProbes_;
}

int FakeReachability::routeDiagnosisCount() const {
  std::lock_guard lock(mutex_);
  return diagnoses_;
}

std::vector<std::shared_ptr<FakePeerListener>> FakeReachability::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

std::shared_ptr<FakePeerListener> FakeReachability::listenerFor(const std::string& host) const {
  std::lock_guard lock(mutex_);
  // Searches from the back, so a host with two listeners yields the later one.
  for (auto it = listeners_.rbegin(); it != listeners_.rend(); ++it)
    if ((*it)->config().host == host) return *it;
  return nullptr;
}

// Polls once per millisecond without holding the mutex, so the predicate may call the locking
// getters. It is checked before the deadline, so a true predicate succeeds even with a zero
// timeout.
bool FakeReachability::waitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace BrokerFakes
