#pragma once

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
#include "ScriptedTransport.h"

namespace KorlanTesting {

using Bytes = AdapterTesting::Bytes;

/// A scripted Korlan adapter. Every command written queues its reply on the command pipe (by
/// default an acceptance: 11 00 <code> 00 ...), which the next reply read takes; a reply read
/// with nothing queued fails at once with `timedOut`, as an adapter that does not answer would
/// after the transfer time-out. The message pipe hands out scripted results one per read.
class FakeKorlanTransport : public Korlan::KorlanTransport, public AdapterTesting::ScriptedTransport {
 public:
  using Reply = Receive;

  /// The reply a command with this code queues instead of the acceptance; `std::nullopt`: none.
  std::map<std::uint8_t, std::optional<Reply>> replyFor;
  /// The n-th command write (0-based) fails with this error; nothing is queued for it.
  Failures failCommandAt;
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
    failIfScheduled(failCommandAt, n);
    failIfClosed();
    if (auto it = replyFor.find(code); it != replyFor.end()) {
      if (it->second) replies_.push_back(*it->second);
    } else {
      replies_.push_back(accepting(code));
    }
  }

  Bytes receiveCommand(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("reply");
    return takeReply(replies_, maxLength);
  }

  std::optional<Bytes> receiveStaleCommandReply(std::size_t maxLength) override {
    std::lock_guard lock(mutex_);
    log_.push_back("drain");
    failIfClosed();
    if (replies_.empty()) return std::nullopt;
    return takeFrom(replies_, maxLength);
  }

  void sendMessage(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    recordSend(messages_, data, sendError);
  }

  Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) override {
    // The rest of a longer result comes with the next read, as on the pipe.
    return readScripted(maxLength, stop, Overflow::carryOver);
  }

  void close() noexcept override { recordClose(); }

  // --- scripting and inspection ---
  std::vector<Bytes> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<Bytes> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::size_t queuedReplies() const {
    std::lock_guard lock(mutex_);
    return replies_.size();
  }

 private:
  std::vector<Bytes> commands_;
  std::vector<Bytes> messages_;
  std::deque<Reply> replies_;
};

}  // namespace KorlanTesting
