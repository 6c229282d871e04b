#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANable/Protocol/GSUSBProtocol.h"
#include "CANable/Transport/CANableTransport.h"
#include "ScriptedTransport.h"

namespace CANableTesting {

using Bytes = AdapterTesting::Bytes;

/// The values as consecutive little-endian 32-bit words, as gs_usb lays out its structures.
inline Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) CANable::GSUSBProtocol::appendLE32(v, out);
  return out;
}

/// A scripted gs_usb adapter: records every request, answers BT_CONST with `btConst`, fails the
/// n-th control request on demand, and hands out scripted receive results one per read.
class FakeCANableTransport : public CANable::CANableTransport, public AdapterTesting::ScriptedTransport {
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

  Bytes btConst;
  Failures failControlAt;  // 0-based index of the control call
  std::optional<CANCore::CANError> sendError;
  /// When set, every read fails with it (after the scripted results).
  std::optional<CANCore::CANError> repeatReadError;

  void controlOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = controls_.size();
    controls_.push_back(Control{false, request, value, index, Bytes(data.begin(), data.end()), 0});
    log_.push_back("out" + std::to_string(request));
    failIfScheduled(failControlAt, n);
    failIfClosed();
  }

  Bytes controlIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::size_t length) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = controls_.size();
    controls_.push_back(Control{true, request, value, index, {}, length});
    log_.push_back("in" + std::to_string(request));
    failIfScheduled(failControlAt, n);
    failIfClosed();
    Bytes reply = btConst;
    if (reply.size() > length) reply.resize(length);
    return reply;
  }

  void sendFrame(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    recordSend(sent_, data, sendError);
  }

  Bytes receiveFrame(std::size_t maxLength, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    awaitRead(lock, maxLength, stop, [&] { return repeatReadError.has_value(); });
    if (stop.stop_requested()) cancelRead();
    if (!script_.empty()) return takeScripted(maxLength, Overflow::truncate);
    failIfClosed();
    throw CANCore::CANException(*repeatReadError);
  }

  void close() noexcept override { recordClose(); }

  // --- scripting and inspection ---
  std::vector<Control> controls() const {
    std::lock_guard lock(mutex_);
    return controls_;
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void setRepeatReadError(CANCore::CANError error) {
    std::lock_guard lock(mutex_);
    repeatReadError = std::move(error);
    changed_.notify_all();
  }

 private:
  std::vector<Control> controls_;
  std::vector<Bytes> sent_;
};

}  // namespace CANableTesting
