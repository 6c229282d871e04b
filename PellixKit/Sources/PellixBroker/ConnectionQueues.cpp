#include "PellixBroker/ConnectionQueues.h"

#include <algorithm>

namespace PellixBroker {

// --- ConnectionInbox -----------------------------------------------------------------------------

ConnectionInbox::ConnectionInbox(std::size_t maxDepth, std::size_t maxBytes, Clock::duration noticeInterval)
    : maxDepth_(maxDepth), maxBytes_(maxBytes), noticeInterval_(noticeInterval) {}

bool ConnectionInbox::admit(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  auto full = [&] { return depth_ >= maxDepth_ || (depth_ > 0 && bytes_ + bytes > maxBytes_); };
  while (!closed_ && full()) {
    stalled_ = true;
    readerWaiting_ = true;
    readerWoken_ = false;
    cond_.wait(lock);
    readerWaiting_ = false;
  }
  if (closed_) return false;
  ++depth_;
  bytes_ += bytes;
  return true;
}

bool ConnectionInbox::finished(std::size_t bytes, Clock::time_point now) {
  bool wake = false;
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    if (depth_ > 0) --depth_;
    bytes_ = bytes_ >= bytes ? bytes_ - bytes : 0;
    // A reader that had to wait resumes once half the inbox is free, and is woken once for it:
    // it then reads a run of messages instead of one per wake-up, which would cost the dispatch
    // a system call per message while a client sends faster than the broker dispatches.
    if (readerWaiting_ && !readerWoken_ && depth_ <= maxDepth_ / 2 && bytes_ <= maxBytes_ / 2) {
      readerWoken_ = true;
      wake = true;
    }
    if (stalled_) {
      stalled_ = false;
      due = !lastNotice_ || now - *lastNotice_ >= noticeInterval_;
      if (due) lastNotice_ = now;
    }
  }
  // Outside the lock, so that the reader does not wake only to wait for it.
  if (wake) cond_.notify_all();
  return due;
}

void ConnectionInbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cond_.notify_all();
}

std::size_t ConnectionInbox::depth() const {
  std::lock_guard lock(mutex_);
  return depth_;
}

std::size_t ConnectionInbox::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool ConnectionInbox::stalled() const {
  std::lock_guard lock(mutex_);
  return stalled_;
}

// --- ConnectionOutbox ----------------------------------------------------------------------------

ConnectionOutbox::ConnectionOutbox(std::size_t maxBytes) : maxBytes_(maxBytes) {}

ConnectionOutbox::Append ConnectionOutbox::append(Buffer buffer) {
  bool wakeDue = false;
  const Append result = appendDeferringWake(std::move(buffer), wakeDue);
  if (wakeDue) wakeWriter();
  return result;
}

ConnectionOutbox::Append ConnectionOutbox::appendDeferringWake(Buffer buffer, bool& wakeDue) {
  wakeDue = false;
  if (!buffer) return Append::dropped;
  std::lock_guard lock(mutex_);
  if (tearingDown_) return Append::dropped;
  if (buffer->size() > maxBytes_ || pendingBytes_ + buffer->size() > maxBytes_) return Append::overflow;
  pendingBytes_ += buffer->size();
  pending_.push_back(std::move(buffer));
  if (directWriting_) return Append::queued;  // the direct writer takes it, or wakes the writer
  // Only a writer that waits needs a wake-up, and only one: a busy writer takes this with its
  // next batch.
  if (writerWaiting_ && !wakePending_) {
    wakePending_ = true;
    wakeDue = true;
  } else if (writerWaiting_ && pendingBytes_ >= maxDeferredBytes && !directWriting_) {
    // A long turn does not hold back more than this: the writer starts on it now.
    cond_.notify_all();
  }
  return Append::queued;
}

void ConnectionOutbox::wakeWriter() {
  std::lock_guard lock(mutex_);
  wakePending_ = false;
  if (writerWaiting_) cond_.notify_all();
}

bool ConnectionOutbox::beginDirectWrite(std::vector<Buffer>& batch, std::size_t limit) {
  batch.clear();
  std::lock_guard lock(mutex_);
  wakePending_ = false;
  if (!writerWaiting_ || directWriting_ || tearingDown_ || fdClosed_ || pending_.empty() || pendingBytes_ > limit) {
    return false;
  }
  directWriting_ = true;
  batch.swap(pending_);  // still counted in pendingBytes_ until written
  return true;
}

bool ConnectionOutbox::finishDirectWrite(std::vector<Buffer>& batch, std::size_t written, std::size_t continueLimit) {
  std::vector<Buffer> left;
  std::size_t leftBytes = 0;
  std::size_t skip = written;
  for (auto& buffer : batch) {
    if (skip >= buffer->size()) {
      skip -= buffer->size();
      continue;
    }
    if (skip > 0) {
      buffer = std::make_shared<const std::vector<std::uint8_t>>(buffer->begin() + static_cast<std::ptrdiff_t>(skip),
                                                                 buffer->end());
      skip = 0;
    }
    leftBytes += buffer->size();
    left.push_back(std::move(buffer));
  }
  batch.clear();
  std::lock_guard lock(mutex_);
  pendingBytes_ -= std::min(pendingBytes_, written);
  if (left.empty() && !pending_.empty() && pendingBytes_ <= continueLimit && !tearingDown_ && !fdClosed_) {
    batch.swap(pending_);  // more came meanwhile: the caller writes it too
    return true;
  }
  directWriting_ = false;
  if (!left.empty()) {
    if (tearingDown_ && !flushing_) {
      pendingBytes_ -= std::min(pendingBytes_, leftBytes);
    } else {
      pending_.insert(pending_.begin(), std::make_move_iterator(left.begin()), std::make_move_iterator(left.end()));
    }
  }
  if (writerWaiting_ && (!pending_.empty() || tearingDown_)) cond_.notify_all();
  return false;
}

bool ConnectionOutbox::take(std::vector<Buffer>& batch) {
  batch.clear();
  std::unique_lock lock(mutex_);
  // A direct write in progress owns the socket: the writer waits for it, even to end.
  while ((pending_.empty() && !tearingDown_) || directWriting_) {
    writerWaiting_ = true;
    cond_.wait(lock);
    writerWaiting_ = false;
  }
  // Whatever wake-up is still on its way finds a writer at work; the next sleep needs a new one.
  wakePending_ = false;
  if (tearingDown_ && !flushing_) {
    pending_.clear();
    pendingBytes_ = 0;
    return false;
  }
  batch.swap(pending_);
  pendingBytes_ = 0;
  return !(tearingDown_ && batch.empty());
}

bool ConnectionOutbox::tearingDown() const {
  std::lock_guard lock(mutex_);
  return tearingDown_;
}

bool ConnectionOutbox::writerAsleep() const {
  std::lock_guard lock(mutex_);
  return writerWaiting_;
}

bool ConnectionOutbox::writerMustStop(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  if (!tearingDown_) return false;
  if (!flushing_) return true;
  return now >= deadline_;
}

std::optional<ConnectionOutbox::Clock::time_point> ConnectionOutbox::flushDeadline() const {
  std::lock_guard lock(mutex_);
  if (tearingDown_ && flushing_) return deadline_;
  return std::nullopt;
}

ConnectionOutbox::Finished ConnectionOutbox::threadFinished(bool writer) {
  std::lock_guard lock(mutex_);
  (writer ? writerDone_ : readerDone_) = true;
  if (!readerDone_ || !writerDone_) return Finished::stillRunning;
  if (fdClosed_) return Finished::alreadyClosed;
  fdClosed_ = true;
  return Finished::closeSocket;
}

bool ConnectionOutbox::readerDone() const {
  std::lock_guard lock(mutex_);
  return readerDone_;
}

bool ConnectionOutbox::writerDone() const {
  std::lock_guard lock(mutex_);
  return writerDone_;
}

bool ConnectionOutbox::socketClosed() const {
  std::lock_guard lock(mutex_);
  return fdClosed_;
}

std::size_t ConnectionOutbox::pendingBytes() const {
  std::lock_guard lock(mutex_);
  return pendingBytes_;
}

// --- ConnectionFrameSizer ------------------------------------------------------------------------

void ConnectionFrameSizer::push(const std::uint8_t* data, std::size_t size, std::vector<std::size_t>& completed) {
  std::size_t at = 0;
  for (;;) {
    if (!inBody_) {
      while (headerFill_ < 4 && at < size) header_[headerFill_++] = data[at++];
      if (headerFill_ < 4) return;
      bodySize_ = (std::uint64_t{header_[0]} << 24) | (std::uint64_t{header_[1]} << 16) |
                  (std::uint64_t{header_[2]} << 8) | std::uint64_t{header_[3]};
      bodyLeft_ = bodySize_;
      headerFill_ = 0;
      inBody_ = true;
    }
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, size - at));
    at += take;
    bodyLeft_ -= take;
    if (bodyLeft_ == 0) {
      completed.push_back(static_cast<std::size_t>(4 + bodySize_));
      inBody_ = false;
    }
    if (at >= size) return;
  }
}

}  // namespace PellixBroker
