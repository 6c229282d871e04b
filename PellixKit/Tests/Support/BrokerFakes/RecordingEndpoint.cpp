/*
 * Plays a broker client that stores what it is sent instead of writing it to a connection. Plain
 * and shared deliveries both end up in one ordered message list, and shared ones are also kept
 * with their framed bytes. Each delivery signals a condition variable under the mutex, which lets
 * a test block until the recorded messages satisfy a condition.
 */
#include "RecordingEndpoint.h"

#include <atomic>

namespace BrokerFakes {

std::shared_ptr<RecordingEndpoint> RecordingEndpoint::make(std::string name,
                                                           std::optional<PellixProtocol::ProtocolVersion> version) {
  // The counter is atomic, so endpoints made on different threads still get distinct ids.
  static std::atomic<std::uint64_t> next{1ULL << 40};
  return std::make_shared<RecordingEndpoint>(next++, std::move(name), version);
}

RecordingEndpoint::RecordingEndpoint(std::uint64_t id, std::string name, std::optional<PellixProtocol::ProtocolVersion> version)
    : id_(id), name_(std::move(name)), version_(version) {}

void RecordingEndpoint::deliver(const PellixProtocol::PellixMessage& message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(message);
  changed_.notify_all();
}

void RecordingEndpoint::deliverShared(const PellixBroker::SharedMessage& message) {
  (void)message.framed();  // what a connection would queue
  std::lock_guard lock(mutex_);
  ++shared_;
  framed_.push_back(message);
  messages_.push_back(message.message());
  changed_.notify_all();
}

std::string RecordingEndpoint::clientName() const { return name_; }

void RecordingEndpoint::closeAfterFlush() {
  std::lock_guard lock(mutex_);
  ++closes_;
  changed_.notify_all();
}

std::vector<PellixProtocol::PellixMessage> RecordingEndpoint::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::size_t RecordingEndpoint::messageCount() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

// Resets the messages, framed buffers and shared count together so they stay in step; the close
// count is kept.
void RecordingEndpoint::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
  framed_.clear();
  shared_ = 0;
}

std::vector<std::span<const std::uint8_t>> RecordingEndpoint::framedBuffers() const {
  std::lock_guard lock(mutex_);
  std::vector<std::span<const std::uint8_t>> buffers;
  for (const auto& message : framed_) buffers.push_back(message.framed());
  return buffers;
}

int RecordingEndpoint::closeAfterFlushCount() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

int RecordingEndpoint::sharedDeliveries() const {
  std::lock_guard lock(mutex_);
  return shared_;
}

bool RecordingEndpoint::waitFor(const std::function<bool(const std::vector<PellixProtocol::PellixMessage>&)>& predicate,
                                std::chrono::milliseconds timeout) const {
  // The predicate runs with the mutex held. It must look at the list passed to it and not call
  // messages() or another locking getter, which would deadlock on this non-recursive mutex. It is
  // run again after each delivery or close.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return predicate(messages_); });
}

bool RecordingEndpoint::waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor([count](const auto& messages) { return messages.size() >= count; }, timeout);
}

}  // namespace BrokerFakes
