#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CANCore/CANError.h"
#include "CANSerial/SerialTransport.h"
#include "ScriptedTransport.h"

namespace SerialTesting {

using Bytes = AdapterTesting::Bytes;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

/// A scripted serial adapter: records every write (and fails the n-th on demand), hands out
/// scripted read results one per read, and logs writes, cancelled reads and closes in order.
class FakeSerialTransport : public CANSerial::SerialTransport, public AdapterTesting::ScriptedTransport {
 public:
  /// 0-based index of the write call that fails, and with what.
  Failures failWriteAt;
  /// When set, a read whose stop was requested returns these bytes instead of the cancellation
  /// (a read that completed just as its task was cancelled).
  std::optional<Bytes> bytesOnCancel;

  void write(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    const std::size_t n = writeCalls_++;
    log_.push_back("write " + std::string(data.begin(), data.end()));
    failIfScheduled(failWriteAt, n);
    failIfClosed();
    written_.emplace_back(data.begin(), data.end());
  }

  Bytes read(std::size_t maxLength, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    awaitRead(lock, maxLength, stop);
    if (stop.stop_requested() && bytesOnCancel) {
      log_.push_back("read-completed-on-cancel");
      return *bytesOnCancel;
    }
    if (stop.stop_requested()) cancelRead();
    if (!script_.empty()) return takeScripted(maxLength, Overflow::carryOver);
    log_.push_back("read-disconnected");
    throw CANCore::CANException(CANCore::CANError::disconnected());
  }

  void close() noexcept override { recordClose(); }

  // --- scripting and inspection ---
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

 private:
  std::vector<Bytes> written_;
  std::size_t writeCalls_ = 0;
};

}  // namespace SerialTesting
