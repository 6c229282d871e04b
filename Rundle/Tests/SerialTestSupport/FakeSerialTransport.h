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
#include "CANSerial/SerialTransport.h"
#include "Platform/Cancellation.h"

namespace SerialTesting {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// A scripted serial adapter: records every write (and fails the n-th on demand), hands out
/// scripted read results one per read, and logs writes, cancelled reads and closes in order.
class FakeSerialTransport : public CANSerial::SerialTransport {
 public:
  using Receive = std::variant<Bytes, CANCore::CANError>;

  /// 0-based index of the write call that fails, and with what.
  std::map<std::size_t, CANCore::CANError> failWriteAt;
  /// When set, a read whose stop was requested returns these bytes instead of the cancellation
  /// (a read that completed just as its task was cancelled).
  std::optional<Bytes> bytesOnCancel;

  void write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = writeCalls_++;
    log_.push_back("write " + std::string(data.begin(), data.end()));
    if (auto it = failWriteAt.find(n); it != failWriteAt.end()) throw CANCore::CANException(it->second);
    if (closed_) throw CANCore::CANException(CANCore::CANError::disconnected());
    written_.emplace_back(data.begin(), data.end());
  }

  Bytes read(std::size_t maxLength, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++reads_;
    lastMaxLength_ = maxLength;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return closed_ || !script_.empty(); });
    waiting_ = false;
    changed_.notify_all();
    if (stop.stop_requested() && bytesOnCancel) {
      log_.push_back("read-completed-on-cancel");
      return *bytesOnCancel;
    }
    if (stop.stop_requested()) {
      log_.push_back("read-cancelled");
      throw Platform::OperationCancelled();
    }
    if (!script_.empty()) {
      Receive next = std::move(script_.front());
      script_.pop_front();
      if (auto* error = std::get_if<CANCore::CANError>(&next)) throw CANCore::CANException(*error);
      auto bytes = std::get<Bytes>(std::move(next));
      if (bytes.size() > maxLength) {
        script_.emplace_front(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(maxLength), bytes.end()));
        bytes.resize(maxLength);
      }
      return bytes;
    }
    log_.push_back("read-disconnected");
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
  /// Waits until every scripted result was taken and a read waits for more, so everything before
  /// was decoded and delivered. False after 10 s (a hang).
  bool waitUntilDrained() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return script_.empty() && waiting_; });
  }
  std::vector<Bytes> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<std::string> writtenTexts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& w : written_) out.emplace_back(w.begin(), w.end());
    return out;
  }
  void clearWritten() {
    std::lock_guard lock(mutex_);
    written_.clear();
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  std::size_t lastMaxLength() const {
    std::lock_guard lock(mutex_);
    return lastMaxLength_;
  }
  bool readPending() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int closeCount() const {
    std::lock_guard lock(mutex_);
    return closeCount_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Bytes> written_;
  std::vector<std::string> log_;
  std::deque<Receive> script_;
  std::size_t writeCalls_ = 0;
  std::size_t lastMaxLength_ = 0;
  int reads_ = 0;
  int closeCount_ = 0;
  bool closed_ = false;
  bool waiting_ = false;
};

}  // namespace SerialTesting
