#include "PellixBroker/ConnectionQueues.h"

#include <algorithm>

namespace PellixBroker {

// --- ConnectionInbox -----------------------------------------------------------------------------

ConnectionInbox::ConnectionInbox(std::size_t maxDepth, std::size_t maxBytes, Clock::duration noticeInterval)
    : maxDepth_(maxDepth), maxBytes_(maxBytes), noticeInterval_(noticeInterval) {}

bool ConnectionInbox::fullFor(std::size_t bytes) const {
  return depth_ >= maxDepth_ || (depth_ > 0 && bytes_ + bytes > maxBytes_);
}

bool ConnectionInbox::tryAdmit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (closed_ || fullFor(bytes)) return false;
  ++depth_;
  bytes_ += bytes;
  return true;
}

bool ConnectionInbox::admit(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  while (!closed_ && fullFor(bytes)) {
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

ConnectionOutbox::Append ConnectionOutbox::append(std::span<const std::uint8_t> framed) {
  bool wakeDue = false;
  const Append result = appendDeferringWake(framed, wakeDue);
  if (wakeDue) wakeWriter();
  return result;
}

ConnectionOutbox::Append ConnectionOutbox::appendDeferringWake(std::span<const std::uint8_t> framed, bool& wakeDue) {
  wakeDue = false;
  std::lock_guard lock(mutex_);
  if (tearingDown_) return Append::dropped;
  if (framed.size() > maxBytes_ || pendingBytes_ + framed.size() > maxBytes_) return Append::overflow;
  pending_.insert(pending_.end(), framed.begin(), framed.end());
  pendingBytes_ += framed.size();
  if (directWriting_) return Append::queued;  // the direct writer takes it, or wakes the writer
  // Only a writer that waits needs a wake-up, and only one: a busy writer takes this with its
  // next batch.
  if (writerWaiting_ && !wakePending_) {
    wakePending_ = true;
    wakeDue = true;
  } else if (writerWaiting_ && pendingBytes_ >= maxDeferredBytes) {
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

void ConnectionOutbox::recycle(Bytes& batch) {
  if (batch.capacity() > keptBatchCapacity) {
    Bytes().swap(batch);
  } else {
    batch.clear();
  }
}

bool ConnectionOutbox::beginDirectWrite(Bytes& batch, std::size_t limit) {
  recycle(batch);
  std::lock_guard lock(mutex_);
  wakePending_ = false;
  if (!writerWaiting_ || directWriting_ || tearingDown_ || fdClosed_ || pending_.empty() || pendingBytes_ > limit) {
    return false;
  }
  directWriting_ = true;
  batch.swap(pending_);  // still counted in pendingBytes_ until written
  return true;
}

bool ConnectionOutbox::finishDirectWrite(Bytes& batch, std::size_t written, std::size_t continueLimit) {
  written = std::min(written, batch.size());
  const bool whole = written == batch.size();
  // The unwritten rest moves to the front of the batch before the lock is taken.
  if (whole) {
    recycle(batch);
  } else {
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written));
  }
  std::lock_guard lock(mutex_);
  pendingBytes_ -= std::min(pendingBytes_, written);
  if (whole && !pending_.empty() && pendingBytes_ <= continueLimit && !tearingDown_ && !fdClosed_) {
    batch.swap(pending_);  // more came meanwhile: the caller writes it too
    return true;
  }
  directWriting_ = false;
  if (!whole) {
    if (tearingDown_ && !flushing_) {
      pendingBytes_ -= std::min(pendingBytes_, batch.size());
    } else {
      // The rest goes out before whatever came meanwhile.
      batch.insert(batch.end(), pending_.begin(), pending_.end());
      pending_.swap(batch);
    }
    batch.clear();
  }
  if (writerWaiting_ && (!pending_.empty() || tearingDown_)) cond_.notify_all();
  return false;
}

bool ConnectionOutbox::take(Bytes& batch) {
  recycle(batch);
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
