/*
 * Stands in for a CAN adapter in tests: it logs the calls made on it, can hold a caller at a gate,
 * and answers from options and errors the test has set. A channel operation first records itself,
 * then passes its gate, and only then works out its result. A test on another thread calls hold
 * before the operation, waitUntilHeld to know it has arrived, and release to let it go on. One
 * mutex guards the log and the script, and one condition variable wakes both sides. The factory
 * makes such channels and keeps them for the test to find.
 */
#include "FakeChannel.h"

#include <algorithm>

namespace BrokerFakes {

using CANCore::CANError;

FakeChannel::FakeChannel() : FakeChannel(Options{}) {}

// stats_ starts as a copy of the options' statistics, so options_ must be declared ahead of it.
// The stream keeps the newest 1024 events if its reader falls behind.
FakeChannel::FakeChannel(Options options)
    : options_(std::move(options)),
      stream_(Concurrency::AsyncStream<CANCore::CANEvent>::make(Concurrency::Buffering::newest, 1024)),
      stats_(options_.statistics) {}

// The reader may still own the stream, so it is ended here rather than left waiting.
FakeChannel::~FakeChannel() { stream_->finish(); }

// Logged ahead of the gate and the outcome, so calls() also shows operations that are still held
// or end in a throw.
void FakeChannel::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call);
  changed_.notify_all();
}

// Blocks while the call is held, with no time limit: a test that holds a call must release it, or
// the caller stays here.
void FakeChannel::passGate(Call call) {
  std::unique_lock lock(mutex_);
  if (!held_[call]) return;
  ++blocked_[call];
  changed_.notify_all();
  // The wait gives up the mutex, so release can get in. The flag is checked again after each wake,
  // as one condition variable serves every kind of call.
  changed_.wait(lock, [&] { return !held_[call]; });
  --blocked_[call];
}

CANCore::CANChannelCapabilities FakeChannel::capabilities() const { return options_.capabilities; }

std::shared_ptr<Concurrency::AsyncStream<CANCore::CANEvent>> FakeChannel::events() { return stream_; }

void FakeChannel::start(const CANCore::CANBitrate& bitrate, CANCore::CANMode mode) {
  record(Call::start);
  passGate(Call::start);
  std::optional<CANError> error;
  {
    std::lock_guard lock(mutex_);
    // Read after the gate, so an error set while the call is held still counts. It goes before a
    // refused rate, and that before a refused mode.
    error = startError_;
    if (!error && options_.refusedBitsPerSecond.contains(bitrate.bitsPerSecond))
      error = CANError::bitrateNotSupported(bitrate, "the adapter's clock can't make it");
    if (!error && options_.refusedModes.contains(mode)) error = CANError::modeNotSupported(mode, "the adapter has no such mode");
    // A refused start leaves the last successful one in place.
    if (!error) lastStart_ = std::make_pair(bitrate, mode);
  }
  if (error) throw CANCore::CANException(*error);
}

// Leaves the event stream open; only close, endStream and the destructor finish it.
void FakeChannel::stop() {
  record(Call::stop);
  passGate(Call::stop);
}

void FakeChannel::send(const CANCore::CANFrame& frame, CANCore::CANSendOptions) {
  record(Call::send);
  passGate(Call::send);
  std::optional<CANError> error;
  {
    std::lock_guard lock(mutex_);
    error = sendError_;
    // A refused frame shows in calls() but not in sentFrames().
    if (!error) sent_.push_back(frame);
  }
  if (error) throw CANCore::CANException(*error);
}

void FakeChannel::setFilters(std::vector<CANCore::CANFilter>) {
  record(Call::setFilters);
  passGate(Call::setFilters);
}

std::optional<CANCore::CANBitTiming> FakeChannel::bitTiming() {
  record(Call::bitTiming);
  passGate(Call::bitTiming);
  return options_.bitTiming;
}

std::vector<CANCore::CANBitrate> FakeChannel::supportedRates(const std::vector<CANCore::CANBitrate>& candidates) {
  record(Call::supportedRates);
  passGate(Call::supportedRates);
  // No list means every rate is accepted, while an empty list accepts none. With 500000 alone in
  // the list, candidates 250000 and 500000 give just 500000; the candidates' order is kept.
  if (!options_.supportedBitsPerSecond) return candidates;
  std::vector<CANCore::CANBitrate> accepted;
  for (const auto& rate : candidates) {
    const auto& allowed = *options_.supportedBitsPerSecond;
    if (std::find(allowed.begin(), allowed.end(), rate.bitsPerSecond) != allowed.end()) accepted.push_back(rate);
  }
  return accepted;
}

std::optional<CANCore::CANChannelStats> FakeChannel::statistics() {
  record(Call::statistics);
  passGate(Call::statistics);
  std::lock_guard lock(mutex_);
  return stats_;
}

void FakeChannel::close() {
  record(Call::close);
  passGate(Call::close);
  {
    std::lock_guard lock(mutex_);
    // Set after the gate, so isClosed() stays false while a close is held.
    closed_ = true;
  }
  stream_->finish();
}

// Stays in force for every later start until it is called with nullopt.
void FakeChannel::refuseStart(std::optional<CANError> error) {
  std::lock_guard lock(mutex_);
  startError_ = std::move(error);
}

void FakeChannel::refuseSend(std::optional<CANError> error) {
  std::lock_guard lock(mutex_);
  sendError_ = std::move(error);
}

// Stops callers that reach the gate from now on; one already past it runs on.
void FakeChannel::hold(Call call) {
  std::lock_guard lock(mutex_);
  held_[call] = true;
}

void FakeChannel::release(Call call) {
  std::lock_guard lock(mutex_);
  held_[call] = false;
  // Wakes all waiters, since a single wake could go to a thread waiting for something else.
  changed_.notify_all();
}

void FakeChannel::releaseAll() {
  std::lock_guard lock(mutex_);
  for (auto& [call, held] : held_) held = false;
  changed_.notify_all();
}

// Gives false if no caller has reached the gate in time.
bool FakeChannel::waitUntilHeld(Call call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return blocked_[call] > 0; });
}

void FakeChannel::setStatistics(std::optional<CANCore::CANChannelStats> stats) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(stats);
}

void FakeChannel::inject(CANCore::CANEvent event) { stream_->yield(std::move(event)); }

// Ends the events without a close: nothing is logged and isClosed() stays false.
void FakeChannel::endStream() { stream_->finish(); }

std::vector<FakeChannel::Call> FakeChannel::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeChannel::count(Call call) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
}

bool FakeChannel::isClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<std::pair<CANCore::CANBitrate, CANCore::CANMode>> FakeChannel::lastStart() const {
  std::lock_guard lock(mutex_);
  return lastStart_;
}

std::vector<CANCore::CANFrame> FakeChannel::sentFrames() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// --- Factory ------------------------------------------------------------------------------------

std::shared_ptr<CANCore::CANChannel> FakeChannelFactory::make(const CANCore::CANDeviceInfo& info) {
  std::optional<CANError> failure;
  {
    std::lock_guard lock(mutex_);
    // Each queued failure is used up by one make, oldest first: after two failNext calls, two
    // makes throw and the third gives a channel.
    if (!failures_.empty()) {
      failure = failures_.front();
      failures_.erase(failures_.begin());
    }
  }
  if (failure) throw CANCore::CANException(*failure);
  auto channel = std::make_shared<FakeChannel>(options);
  // Runs before the channel is listed, so whoever finds it through last() or waitForChannels sees
  // it configured. The mutex is free here, so the callback may call the factory.
  if (configure) configure(*channel, info);
  {
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
  }
  changed_.notify_all();
  return channel;
}

void FakeChannelFactory::failNext(CANError error) {
  std::lock_guard lock(mutex_);
  failures_.push_back(std::move(error));
}

std::vector<std::shared_ptr<FakeChannel>> FakeChannelFactory::channels() const {
  std::lock_guard lock(mutex_);
  return channels_;
}

// Null until a first channel has been made.
std::shared_ptr<FakeChannel> FakeChannelFactory::last() const {
  std::lock_guard lock(mutex_);
  return channels_.empty() ? nullptr : channels_.back();
}

std::size_t FakeChannelFactory::madeCount() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

bool FakeChannelFactory::waitForChannels(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts the channels made so far, including those already closed, so it returns at once if
  // there are enough.
  return changed_.wait_for(lock, timeout, [&] { return channels_.size() >= count; });
}

}  // namespace BrokerFakes
