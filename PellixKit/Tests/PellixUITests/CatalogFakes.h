#pragma once
// A scripted bus source and timers moved by hand, for catalog and picker tests. Everything here
// is used on the test's (main) thread.

#include <QCoreApplication>
#include <QtTest/QTest>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "PellixUI/BusSource.h"
#include "PellixUI/CatalogTimers.h"

namespace PellixUITesting {

using namespace std::chrono_literals;

class FakeBusSource final : public PellixUI::BusSource {
 public:
  std::shared_ptr<PellixUI::DeviceEventStream> deviceEvents() override {
    if (stream_) stream_->finish();
    stream_ = PellixUI::DeviceEventStream::make(Concurrency::Buffering::unbounded);
    ++deviceEventsCalls;
    // The consumer gets its own owner of the stream, so the test can tell when it lets go.
    auto released = std::make_shared<std::promise<void>>();
    released_ = released->get_future().share();
    return std::shared_ptr<PellixUI::DeviceEventStream>(
        stream_.get(), [keep = stream_, released](PellixUI::DeviceEventStream*) { released->set_value(); });
  }
  std::optional<CANCore::CANError> discoveryFailure() const override { return failure; }
  bool pellixIsInstalled() const override { return installed; }
  void refresh(std::function<void(PellixUI::BusEnrichment)> completion) override {
    ++refreshCalls;
    pending_.push_back(std::move(completion));
  }
  void stop() override {
    ++stopCalls;
    if (stream_) stream_->finish();
  }

  /// Answers the oldest outstanding refresh (its result reaches the catalog on a later turn).
  void completeRefresh(PellixUI::BusEnrichment result = {}) {
    ASSERT_FALSE(pending_.empty());
    auto completion = std::move(pending_.front());
    pending_.pop_front();
    completion(std::move(result));
  }
  std::size_t pendingRefreshes() const { return pending_.size(); }

  void connect(const CANCore::CANDeviceInfo& device) { stream_->yield(CANCore::CANDeviceEvent::connected(device)); }
  void disconnect(const CANCore::CANDeviceInfo& device) {
    stream_->yield(CANCore::CANDeviceEvent::disconnected(device));
  }
  std::shared_ptr<PellixUI::DeviceEventStream> stream() const { return stream_; }
  /// Ready once the consumer has let go of the stream the last deviceEvents() gave it.
  std::shared_future<void> streamReleased() const { return released_; }

  std::optional<CANCore::CANError> failure;
  bool installed = true;
  int deviceEventsCalls = 0;
  int refreshCalls = 0;
  int stopCalls = 0;

 private:
  std::shared_ptr<PellixUI::DeviceEventStream> stream_;
  std::shared_future<void> released_;
  std::deque<std::function<void(PellixUI::BusEnrichment)>> pending_;
};

/// Timers that fire only when the test advances time.
class ManualTimers final : public PellixUI::CatalogTimers {
 public:
  std::unique_ptr<PellixUI::PendingTimer> schedule(std::chrono::milliseconds delay,
                                                   std::function<void()> action) override {
    const std::uint64_t id = ++lastID_;
    entries_->push_back({id, now_ + delay, std::move(action)});
    return std::make_unique<Handle>(entries_, id);
  }

  /// Moves time forward, firing every timer that falls due, in order of due time.
  void advance(std::chrono::milliseconds by) {
    const auto target = now_ + by;
    while (true) {
      auto due = std::min_element(entries_->begin(), entries_->end(),
                                  [](const Entry& a, const Entry& b) { return a.due < b.due; });
      if (due == entries_->end() || due->due > target) break;
      now_ = due->due;
      auto action = std::move(due->action);
      entries_->erase(due);
      action();
    }
    now_ = target;
  }
  std::size_t pending() const { return entries_->size(); }
  std::chrono::milliseconds now() const { return now_; }

 private:
  struct Entry {
    std::uint64_t id;
    std::chrono::milliseconds due;
    std::function<void()> action;
  };
  struct Handle final : PellixUI::PendingTimer {
    Handle(std::shared_ptr<std::vector<Entry>> entries, std::uint64_t id) : entries(std::move(entries)), id(id) {}
    ~Handle() override {
      std::erase_if(*entries, [&](const Entry& e) { return e.id == id; });
    }
    std::shared_ptr<std::vector<Entry>> entries;
    std::uint64_t id;
  };

  std::shared_ptr<std::vector<Entry>> entries_ = std::make_shared<std::vector<Entry>>();
  std::chrono::milliseconds now_{0};
  std::uint64_t lastID_ = 0;
};

/// Runs the event loop until `done` holds (work posted from other threads must be delivered);
/// the deadline only guards against a hang.
template <class Predicate>
bool pumpUntil(Predicate done) {
  return QTest::qWaitFor(done, 20000);
}

/// Delivers the work already posted to the main thread.
inline void deliverPosted() { QCoreApplication::sendPostedEvents(); }

inline CANCore::CANDeviceInfo device(std::string name, std::uint64_t handle) {
  return CANCore::CANDeviceInfo(name, "Model " + name, 0x1D50, 0x606F, std::nullopt, std::nullopt, handle);
}

}  // namespace PellixUITesting
