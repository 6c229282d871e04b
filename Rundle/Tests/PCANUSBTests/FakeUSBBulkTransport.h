#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "CANCore/CANError.h"
#include "PCANUSB/Transport/USBBulkTransport.h"
#include "ScriptedTransport.h"

namespace PCANUSBTesting {

using Bytes = AdapterTesting::Bytes;

/// A scripted PCAN-USB adapter: records every command and message, fails the n-th command on
/// demand, answers command reads from a queue, and hands out scripted message reads one per read.
class FakeUSBBulkTransport : public PCANUSB::USBBulkTransport, public AdapterTesting::ScriptedTransport {
 public:
  Failures failCommandAt;  // 0-based index of the command
  std::optional<CANCore::CANError> sendError;
  /// When the bus-on command arrives, wait (up to 10 s) for a pending message read first and
  /// record in `readerBeforeBusOn` whether there was one.
  bool awaitReaderAtBusOn = false;

  void sendCommand(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mutex_);
    const std::size_t n = commands_.size();
    Bytes command(data.begin(), data.end());
    if (awaitReaderAtBusOn && isBusOn(command)) {
      readerBeforeBusOn_ = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; });
    }
    commands_.push_back(command);
    log_.push_back("cmd");
    failIfScheduled(failCommandAt, n);
    failIfClosed();
  }

  Bytes receiveCommand(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("reply");
    replyLengths_.push_back(maxLength);
    return takeReply(replies_, maxLength);
  }

  void sendMessage(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    recordSend(messages_, data, sendError);
  }

  Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) override {
    return readScripted(maxLength, stop, Overflow::truncate);
  }

  void close() noexcept override { recordClose(); }

  // --- scripting and inspection ---
  void pushReply(Receive next) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(next));
  }
  std::vector<Bytes> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::size_t> replyLengths() const {
    std::lock_guard lock(mutex_);
    return replyLengths_;
  }
  std::optional<bool> readerBeforeBusOn() const {
    std::lock_guard lock(mutex_);
    return readerBeforeBusOn_;
  }

 private:
  static bool isBusOn(const Bytes& command) {
    return command.size() >= 3 && command[0] == 0x03 && command[1] == 0x02 && command[2] == 0x01;
  }

  std::vector<Bytes> commands_;
  std::vector<Bytes> messages_;
  std::vector<std::size_t> replyLengths_;
  std::deque<Receive> replies_;
  std::optional<bool> readerBeforeBusOn_;
};

}  // namespace PCANUSBTesting
