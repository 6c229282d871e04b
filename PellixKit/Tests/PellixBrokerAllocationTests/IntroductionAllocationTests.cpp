// A transmitter's introduction when memory runs out while the broker makes it: each allocation the
// broker makes from the moment it sees that a subscriber is to be introduced to a transmitter
// until it hands the introduction over fails in turn, with no new-handler to find memory, as in a
// process without the broker's reserve. The frame is then refused, and once memory is found again
// the subscriber's next frame from that transmitter comes right after its introduction.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include "BrokerFixture.h"
#include "FailingAllocation.h"

namespace PellixBroker::testing {
namespace {

/// A subscriber on whose version the broker decides whether to introduce a transmitter to it:
/// once armed, the broker's next look at that version makes the Nth allocation on the broker's
/// threads after it fail, until a message is handed to this subscriber (or the test disarms it).
class SubscriberRunningOutOfMemory : public RecordingEndpoint {
 public:
  using RecordingEndpoint::RecordingEndpoint;

  void failNthAllocationAfterNextLook(std::uint64_t n) { armedWith_.store(n); }

  /// Memory is found again; whether the chosen allocation was reached since it was armed.
  bool memoryBack() {
    if (!failing_.exchange(false)) return reached_.load();
    reached_.store(FailingAllocation::failed());
    FailingAllocation::failNth(0);
    return reached_.load();
  }

  std::optional<PellixProtocol::ProtocolVersion> peerVersion() const override {
    if (const std::uint64_t n = armedWith_.exchange(0)) {
      reached_.store(false);
      failing_.store(true);
      FailingAllocation::failNthOnThreads(n, "brk.test");
    }
    return RecordingEndpoint::peerVersion();
  }

  void deliverShared(const SharedMessage& message) override {
    (void)memoryBack();
    RecordingEndpoint::deliverShared(message);
  }

 private:
  mutable std::atomic<std::uint64_t> armedWith_{0};
  mutable std::atomic<bool> failing_{false};
  mutable std::atomic<bool> reached_{false};
};

class IntroductionAllocationFailure : public BrokerFixture {
 protected:
  IntroductionAllocationFailure() { config.virtualBuses = {"vcan0"}; }

  void openAndStart(const EndpointPtr& endpoint) {
    broker->wait(broker->openChannel(Broker::virtualHandleBase, endpoint, false));
    broker->wait(broker->start(endpoint));
  }
};

TEST_F(IntroductionAllocationFailure, ASubscriberIsCountedAsIntroducedOnlyOnceItsIntroductionIsMade) {
  ASSERT_EQ(std::get_new_handler(), nullptr) << "a new-handler would find memory for the failed allocation";
  startBroker();
  auto subscriber = std::make_shared<SubscriberRunningOutOfMemory>(
      (1ULL << 42) | 1, "subscriber", PellixProtocol::PellixConstants::protocolVersion);
  openAndStart(subscriber);
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
    // A transmitter the subscriber has not heard from yet, with a name longer than a string keeps
    // in place, so that copying it allocates too.
    auto sender = RecordingEndpoint::make(std::string(40, 's'));
    openAndStart(sender);
    subscriber->clear();
    subscriber->failNthAllocationAfterNextLook(n);
    bool refused = false;
    try {
      broker->wait(broker->send(sender, frame(0x100), {}));
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    if (!subscriber->memoryBack()) {
      // The introduction takes fewer allocations than n: each of them has failed once.
      EXPECT_FALSE(refused);
      break;
    }
    EXPECT_TRUE(refused);
    broker->wait(broker->send(sender, frame(0x101), {}));
    const auto heard = subscriber->messages();
    ASSERT_FALSE(heard.empty());
    const auto* introduction = heard.front().get_if<Message::Transmitter>();
    ASSERT_NE(introduction, nullptr) << "the transmitter's frame came without its introduction";
    EXPECT_EQ(introduction->transmitter, sender->transmitter());
    const auto frames = framesOf(heard);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 0x101u);
    EXPECT_EQ(frames[0].transmitterID, sender->transmitterID());
    broker->wait(broker->connectionClosed(sender));
  }
  EXPECT_GT(n, 1u) << "no allocation was made to fail";
}

}  // namespace
}  // namespace PellixBroker::testing
