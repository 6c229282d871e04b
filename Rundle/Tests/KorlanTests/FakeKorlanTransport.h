#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CANCore/CANError.h"
#include "Korlan/Transport/KorlanTransport.h"
#include "Platform/Cancellation.h"

namespace KorlanTesting {

using Bytes = std::vector<std::uint8_t>;

/// A scripted Korlan adapter. Every command written queues its reply on the command pipe (by
/// default an acceptance: 11 00 <code> 00 ...), which the next reply read takes; a reply read
/// with nothing queued fails at once with `timedOut`, as an adapter that does not answer would
/// after the transfer time-out. The message pipe hands out scripted results one per read.
class FakeKorlanTransport : public Korlan::KorlanTransport {
 public:
  using Reply = std::variant<Bytes, CANCore::CANError>;
  using Receive = std::variant<Bytes, CANCore::CANError>;

  /// The reply a command with this code queues instead of the acceptance; `std::nullopt`: none.
  std::map<std::uint8_t, std::optional<Reply>> replyFor;
  /// The n-th command write (0-based) fails with this error; nothing is queued for it.
  std::map<std::size_t, CANCore::CANError> failCommandAt;
  std::optional<CANCore::CANError> sendError;
  /// A reply (or a failure) waiting on the command pipe before any command was written.
  void queueStaleReply(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  static Bytes accepting(std::uint8_t code) {
    Bytes reply(16, 0);
    reply[0] = 0x11;
    reply[2] = code;
    reply[15] = 0x22;
    return reply;
  }

  void sendCommand(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = commands_.size();
    commands_.emplace_back(data.begin(), data.end());
    const std::uint8_t code = data.size() > 2 ? data[2] : 0;
    log_.push_back("cmd" + std::to_string(code));
    if (auto it = failCommandAt.find(n); it != failCommandAt.end()) throw CANCore::CANException(it->second);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    if (auto it = replyFor.find(code); it != replyFor.end()) {
      if (it->second) replies_.push_back(*it->second);
    } else {
      replies_.push_back(accepting(code));
    }
  }

  Bytes receiveCommand(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("reply");
    ++replyReads_;
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    if (replies_.empty()) throw CANCore::CANException(CANCore::CANError::timedOut());
    Reply next = std::move(replies_.front());
    replies_.pop_front();
    if (auto* error = std::get_if<CANCore::CANError>(&next)) throw CANCore::CANException(*error);
    auto bytes = std::get<Bytes>(std::move(next));
    if (bytes.size() > maxLength) bytes.resize(maxLength);
    return bytes;
  }

  std::optional<Bytes> receiveStaleCommandReply(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("drain");
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    if (replies_.empty()) return std::nullopt;
    Reply next = std::move(replies_.front());
    replies_.pop_front();
    if (auto* error = std::get_if<CANCore::CANError>(&next)) throw CANCore::CANException(*error);
    auto bytes = std::get<Bytes>(std::move(next));
    if (bytes.size() > maxLength) bytes.resize(maxLength);
    return bytes;
  }

  void sendMessage(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    if (sendError) throw CANCore::CANException(*sendError);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    messages_.emplace_back(data.begin(), data.end());
  }

  Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    lastReadSize_ = maxLength;
    waitingForData_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return stop.stop_requested() || closed_ || !script_.empty(); });
    waitingForData_ = false;
    if (stop.stop_requested()) {
      log_.push_back("read-cancelled");
      changed_.notify_all();
      throw Platform::OperationCancelled();
    }
    if (!script_.empty()) {
      Receive next = std::move(script_.front());
      script_.pop_front();
      if (auto* error = std::get_if<CANCore::CANError>(&next)) {
        changed_.notify_all();
        throw CANCore::CANException(*error);
      }
      auto bytes = std::get<Bytes>(std::move(next));
      if (bytes.size() > maxLength) {  // the rest comes with the next read, as on the pipe
        script_.emplace_front(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(maxLength), bytes.end()));
        bytes.resize(maxLength);
      }
      changed_.notify_all();
      return bytes;
    }
    throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  void close() noexcept override {
    std::lock_guard lock(mutex_);
    ++closeCount_;
    closed_ = true;
    log_.push_back("close");
    changed_.notify_all();
  }

  // --- scripting and inspection ---
  void push(Receive next) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(next));
    changed_.notify_all();
  }
  /// Waits until every scripted result was taken and the loop waits for more (so everything
  /// before has been decoded and delivered). False after 10 s (a hang).
  bool waitUntilDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return script_.empty() && waitingForData_; });
  }
  bool waitForReads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= count; });
  }
  std::vector<Bytes> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t lastReadSize() const {
    std::lock_guard lock(mutex_);
    return lastReadSize_;
  }
  int closeCount() const {
    std::lock_guard lock(mutex_);
    return closeCount_;
  }
  std::size_t queuedReplies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Bytes> commands_;
  std::vector<Bytes> messages_;
  std::vector<std::string> log_;
  std::deque<Reply> replies_;
  std::deque<Receive> script_;
  int reads_ = 0;
  int replyReads_ = 0;
  std::size_t lastReadSize_ = 0;
  int closeCount_ = 0;
  bool closed_ = false;
  bool waitingForData_ = false;
};

}  // namespace KorlanTesting
