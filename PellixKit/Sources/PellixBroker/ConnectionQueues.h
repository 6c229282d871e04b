#pragma once
// The two bounded queues of one client connection: the inbox between the reader thread and the
// dispatch task, and the outbox between the broker and the writer thread. Both are small
// lock-guarded objects; neither lock is ever held together with another one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace PellixBroker {

// Messages read from the client and not yet fully dispatched. Bounded by count and by bytes (the
// framed size of each message), so a client cannot make the broker hold more than a fixed amount
// of its input. A single message larger than the byte bound is still admitted into an empty inbox
// (the frame decoder has already bounded it).
class ConnectionInbox {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionInbox(std::size_t maxDepth, std::size_t maxBytes, Clock::duration noticeInterval);

  // Reader: waits until a message of `bytes` fits, then counts it in. False when the inbox was
  // closed (before or while waiting): the message must then be dropped and reading ends. A reader
  // that waits is woken once at most half the bound (in count and in bytes) is taken.
  bool admit(std::size_t bytes);

  // Reader: as admit, but never waits: false when the message does not fit now, or the inbox was
  // closed (admit then tells the two apart).
  bool tryAdmit(std::size_t bytes);

  // Dispatch: one message of `bytes` has been handled; wakes a waiting reader (see admit). Returns
  // true when the reader had to wait since the last finished message and the last overrun notice
  // is at least the notice interval old (or there was none): the client is then told once.
  bool finished(std::size_t bytes, Clock::time_point now);

  // Teardown: a waiting reader gives up; nothing is admitted any more.
  void close();

  std::size_t depth() const;
  std::size_t bytes() const;
  bool stalled() const;

 private:
  bool fullFor(std::size_t bytes) const;  // under mutex_

  const std::size_t maxDepth_;
  const std::size_t maxBytes_;
  const Clock::duration noticeInterval_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::size_t depth_ = 0;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool stalled_ = false;
  bool readerWaiting_ = false;
  bool readerWoken_ = false;  // the waiting reader has been woken and has not run yet
  std::optional<Clock::time_point> lastNotice_;
};

// Framed output waiting for the writer, plus the connection's teardown flags (they share one
// condition because the writer waits for either).
// The output is one run of bytes: each message is copied in as it is queued, and whoever writes
// takes the whole run in exchange for its own spent buffer, so a busy connection queues and
// writes without allocating and the bytes are never shared with the thread that queued them.
class ConnectionOutbox {
 public:
  using Clock = std::chrono::steady_clock;
  using Bytes = std::vector<std::uint8_t>;

  enum class Append { queued, dropped, overflow };
  // What a teardown request did: nothing (already torn down that way), began a teardown, or turned
  // a flushing teardown into a hard one.
  enum class Teardown { none, began, escalated };
  enum class Finished { stillRunning, closeSocket, alreadyClosed };

  explicit ConnectionOutbox(std::size_t maxBytes);

  // Queues one framed message unless teardown has begun (dropped) or it would take the waiting
  // total over the bound (overflow: nothing is queued, the caller tears the connection down).
  Append append(std::span<const std::uint8_t> framed);

  // As append(framed), except that a sleeping writer is not woken here. `wakeDue` is set for the
  // one call after which the caller must see to wakeWriter() (the first since the writer fell
  // asleep), at once or when its current turn ends: the messages of one turn then cost the writer
  // one wake-up and one write.
  // Output held back that way is bounded: once `maxDeferredBytes` wait, the writer is woken at
  // once.
  Append appendDeferringWake(std::span<const std::uint8_t> framed, bool& wakeDue);
  static constexpr std::size_t maxDeferredBytes = 64u * 1024u;
  // Wakes the writer if it waits for output.
  void wakeWriter();

  // Instead of a wake-up, when the writer sleeps and at most `limit` bytes wait: takes them for a
  // write by the caller (true), who must then call finishDirectWrite(). Meanwhile the writer
  // neither writes nor ends, so the socket is neither shared nor closed under the caller, and
  // output appended meanwhile asks for no wake-up: the direct write's end sees to it.
  bool beginDirectWrite(Bytes& batch, std::size_t limit);
  // Ends a direct write that wrote the first `written` bytes of `batch`. When the socket took all
  // of it and at most `continueLimit` bytes were appended meanwhile, takes those into `batch` for
  // another write by the caller (true; the direct write goes on). Otherwise (false) what is left
  // goes out first, by the writer, which is woken when anything waits (or a teardown does).
  bool finishDirectWrite(Bytes& batch, std::size_t written, std::size_t continueLimit = 0);

  // Writer: waits for output or teardown and takes everything queued, never waiting for more.
  // Returns false when the writer should end: a teardown has begun and nothing is left to write,
  // or the teardown is hard (queued output is then dropped).
  bool take(Bytes& batch);

  // A spent batch keeps its storage for the next exchange up to this size; a larger one, left by
  // a burst, is given back.
  static constexpr std::size_t keptBatchCapacity = 64u * 1024u;

  // Marks teardown. flush: output queued so far is still written (until `flushDeadline`).
  // escalate: a hard teardown also ends a flushing one. `shutdown` is called with the teardown's
  // kind while the lock is held, unless the socket is already closed, so it can never reach a
  // reused descriptor.
  template <class Shutdown>
  Teardown beginTeardown(bool flush, bool escalate, Clock::time_point flushDeadline, Shutdown&& shutdown) {
    std::lock_guard lock(mutex_);
    Teardown result = Teardown::none;
    if (!tearingDown_) {
      tearingDown_ = true;
      flushing_ = flush;
      if (flush) deadline_ = flushDeadline;
      result = Teardown::began;
    } else if (flushing_ && !flush && escalate) {
      flushing_ = false;
      result = Teardown::escalated;
    }
    if (result != Teardown::none) {
      cond_.notify_all();
      if (!fdClosed_) shutdown(flushing_);
    }
    return result;
  }

  bool tearingDown() const;
  // The writer waits for output (for tests).
  bool writerAsleep() const;
  // Writer, while blocked on a full socket: true when it must give up (hard teardown, or a flushing
  // teardown whose deadline has passed).
  bool writerMustStop(Clock::time_point now) const;
  // How long a writer blocked on a flushing connection may still wait; nullopt when not flushing.
  std::optional<Clock::time_point> flushDeadline() const;

  // A thread of the connection has ended. closeSocket is returned to exactly one caller: the
  // second of reader and writer.
  Finished threadFinished(bool writer);
  bool readerDone() const;
  bool writerDone() const;
  bool socketClosed() const;
  std::size_t pendingBytes() const;

 private:
  static void recycle(Bytes& batch);

  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  Bytes pending_;
  std::size_t pendingBytes_ = 0;  // pending_ and what a direct write has taken and not yet written
  bool writerWaiting_ = false;
  bool wakePending_ = false;  // a deferred wake-up is on its way
  bool directWriting_ = false;  // the broker's side writes taken output itself
  bool tearingDown_ = false;
  bool flushing_ = false;
  Clock::time_point deadline_{};
  bool readerDone_ = false;
  bool writerDone_ = false;
  bool fdClosed_ = false;
};

// Finds the frame boundaries of a stream of length-prefixed frames (4-byte big-endian length,
// then the body), so that each decoded message can be charged with its framed size.
class ConnectionFrameSizer {
 public:
  // Feeds received bytes; appends the framed size (4 + body) of every frame they complete.
  void push(const std::uint8_t* data, std::size_t size, std::vector<std::size_t>& completed);

 private:
  std::uint8_t header_[4] = {};
  std::size_t headerFill_ = 0;
  std::uint64_t bodyLeft_ = 0;
  std::uint64_t bodySize_ = 0;
  bool inBody_ = false;
};

}  // namespace PellixBroker
