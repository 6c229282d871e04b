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
#include "PCANUSB/Transport/USBBulkTransport.h"
#include "Platform/Cancellation.h"

namespace PCANUSBTesting {

using Bytes = std::vector<std::uint8_t>;

/// A scripted PCAN-USB adapter: records every command and message, fails the n-th command on
/// demand, answers command reads from a queue, and hands out scripted message reads one per read.
class FakeUSBBulkTransport : public PCANUSB::USBBulkTransport {
 public:
  using Receive = std::variant<Bytes, CANCore::CANError>;

  std::map<std::size_t, CANCore::CANError> failCommandAt;  // 0-based index of the command
  std::optional<CANCore::CANError> sendError;
  /// When the bus-on command arrives, wait (up to 10 s) for a pending message read first and
  /// record in `readerBeforeBusOn` whether there was one.
  bool awaitReaderAtBusOn = false;

  void sendCommand(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = commands_.size();
    Bytes command(data.begin(), data.end());
    if (awaitReaderAtBusOn && isBusOn(command)) {
      readerBeforeBusOn_ = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waitingForData_; });
    }
    commands_.push_back(command);
    log_.push_back("cmd");
    if (auto it = failCommandAt.find(n); it != failCommandAt.end()) throw CANCore::CANException(it->second);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  Bytes receiveCommand(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("reply");
    replyLengths_.push_back(maxLength);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    if (replies_.empty()) throw CANCore::CANException(CANCore::CANError::timedOut());
    Receive next = std::move(replies_.front());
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
    readLength_ = maxLength;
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
      changed_.notify_all();
      if (auto* error = std::get_if<CANCore::CANError>(&next)) throw CANCore::CANException(*error);
      auto bytes = std::get<Bytes>(std::move(next));
      if (bytes.size() > maxLength) bytes.resize(maxLength);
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
  void pushReply(Receive next) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(next));
  }
  /// Waits until every scripted read was taken and the loop waits for more (so everything before
  /// has been decoded and delivered). False after 10 s (a hang).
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
  std::vector<std::size_t> replyLengths() const {
    std::lock_guard lock(mutex_);
    return replyLengths_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t readLength() const {
    std::lock_guard lock(mutex_);
    return readLength_;
  }
  bool readPending() const {
    std::lock_guard lock(mutex_);
    return waitingForData_;
  }
  int closeCount() const {
    std::lock_guard lock(mutex_);
    return closeCount_;
  }
  std::optional<bool> readerBeforeBusOn() const {
    std::lock_guard lock(mutex_);
    return readerBeforeBusOn_;
  }

 private:
  static bool isBusOn(const Bytes& command) {
    return command.size() >= 3 && command[0] == 0x03 && command[1] == 0x02 && command[2] == 0x01;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Bytes> commands_;
  std::vector<Bytes> messages_;
  std::vector<std::string> log_;
  std::vector<std::size_t> replyLengths_;
  std::deque<Receive> script_;
  std::deque<Receive> replies_;
  int reads_ = 0;
  std::size_t readLength_ = 0;
  int closeCount_ = 0;
  bool closed_ = false;
  bool waitingForData_ = false;
  std::optional<bool> readerBeforeBusOn_;
};

}  // namespace PCANUSBTesting
