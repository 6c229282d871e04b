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
#include "CANable/Transport/CANableTransport.h"
#include "Platform/Cancellation.h"

namespace CANableTesting {

using Bytes = std::vector<std::uint8_t>;

/// A scripted gs_usb adapter: records every request, answers BT_CONST with `btConst`, fails the
/// n-th control request on demand, and hands out scripted receive results one per read.
class FakeCANableTransport : public CANable::CANableTransport {
 public:
  struct Control {
    bool in = false;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    Bytes data;              // OUT payload
    std::size_t length = 0;  // IN length
    friend bool operator==(const Control&, const Control&) = default;
  };
  using Receive = std::variant<Bytes, CANCore::CANError>;

  Bytes btConst;
  std::map<std::size_t, CANCore::CANError> failControlAt;  // 0-based index of the control call
  std::optional<CANCore::CANError> sendError;
  /// When set, every read fails with it (after the scripted results).
  std::optional<CANCore::CANError> repeatReadError;

  void controlOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = controls_.size();
    controls_.push_back(Control{false, request, value, index, Bytes(data.begin(), data.end()), 0});
    log_.push_back("out" + std::to_string(request));
    if (auto it = failControlAt.find(n); it != failControlAt.end()) throw CANCore::CANException(it->second);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  Bytes controlIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::size_t length) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = controls_.size();
    controls_.push_back(Control{true, request, value, index, {}, length});
    log_.push_back("in" + std::to_string(request));
    if (auto it = failControlAt.find(n); it != failControlAt.end()) throw CANCore::CANException(it->second);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    Bytes reply = btConst;
    if (reply.size() > length) reply.resize(length);
    return reply;
  }

  void sendFrame(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    if (sendError) throw CANCore::CANException(*sendError);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    sent_.emplace_back(data.begin(), data.end());
  }

  Bytes receiveFrame(std::size_t maxLength, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    waitingForData_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] {
      return stop.stop_requested() || closed_ || !script_.empty() || repeatReadError.has_value();
    });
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
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    throw CANCore::CANException(*repeatReadError);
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
  /// Waits until every scripted result was taken and the loop is waiting for more (so everything
  /// before has been decoded and delivered). False after 10 s (a hang).
  bool waitUntilDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return script_.empty() && waitingForData_; });
  }
  bool waitForReads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_ >= count; });
  }
  std::vector<Control> controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  int closeCount() const {
    std::lock_guard lock(mutex_);
    return closeCount_;
  }
  bool readPending() const {
    std::lock_guard lock(mutex_);
    return waitingForData_;
  }
  void setRepeatReadError(CANCore::CANError error) {
    std::lock_guard lock(mutex_);
    repeatReadError = std::move(error);
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Control> controls_;
  std::vector<Bytes> sent_;
  std::vector<std::string> log_;
  std::deque<Receive> script_;
  int reads_ = 0;
  int closeCount_ = 0;
  bool closed_ = false;
  bool waitingForData_ = false;
};

}  // namespace CANableTesting
