// Echo timing of `send`, against a fake broker that echoes when and how each test wants.

#include <gtest/gtest.h>

#include "FakeBroker.h"
#include "PellixCLI/TransmitWatcher.h"
#include "PellixClient/PellixProxyChannel.h"

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANFrame;
using PellixCLI::TransmitWatcher;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;

namespace {

enum class Reply { echoAfter50ms, nothing, lookalike, refuseTwice, closeConnection };

// Plays the broker's side of one connection: Hello, OpenChannel and Start get the same answers in
// each test, and only the answer to Send depends on `reply`. `version` goes out in the Hello
// answer, which is how a test picks the watcher's behaviour for an older broker (0x0201 below).
FakeBroker::Handler broker(Reply reply, std::uint16_t version = 0x0208) {
  return [reply, version](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client, version);
    if (auto* open = m.get_if<PellixMessage::OpenChannel>())
      client.send(PellixMessage::BusMode{open->handle, CANCore::CANMode::normal, std::nullopt, std::nullopt});
    if (m.is<PellixMessage::Start>()) client.send(PellixMessage::Ok{});
    if (auto* send = m.get_if<PellixMessage::Send>()) {
      CANFrame copy = send->frame;
      switch (reply) {
        case Reply::echoAfter50ms:
          std::this_thread::sleep_for(50ms);
          // The transmit mark and transmitter ID set the echo apart from a received frame. The
          // lookalike case sends the same copy without them.
          copy.isTransmit = true;
          copy.transmitterID = 7;
          client.send(PellixMessage::Event{copy});
          break;
        case Reply::nothing:
          break;
        case Reply::lookalike:  // the same frame, received from the bus rather than echoed
          client.send(PellixMessage::Event{copy});
          break;
        case Reply::refuseTwice:
          // Two different errors, so that a test can tell which of them the watcher kept.
          client.send(PellixMessage::Error{CANError::invalidFrame("listen-only")});
          client.send(PellixMessage::Error{CANError::deviceNotFound()});
          break;
        case Reply::closeConnection:
          client.closeNow();
          break;
      }
    }
  };
}

CANCore::CANDeviceInfo vcan0() {
  CANCore::CANDeviceInfo info;
  info.name = "vcan0";
  info.handle = 0xF000000000000000ULL;
  return info;
}

struct Outcome {
  std::optional<CANError> refusal;
  bool lost = false;
  std::chrono::milliseconds took{};
};

// Sends one frame through a real proxy channel to the fake broker and gathers what the watcher
// saw. The watcher is attached before start and send, so that even an answer that comes at once
// finds it watching.
Outcome sendOnce(FakeBroker& fake, std::chrono::milliseconds grace) {
  auto watcher = TransmitWatcher::make();
  watcher->grace = grace;
  auto channel = PellixClient::openChannel(vcan0(), fake.path(), false, true);
  watcher->watch(*channel);
  channel->start();
  const CANFrame frame(0x123, false, false, false, false, false, CANCore::CANPayload({0xDE, 0xAD}));
  // The time covers send and settle, but not opening or closing the channel, so it can be compared
  // with the grace period.
  const auto begin = std::chrono::steady_clock::now();
  channel->send(frame);
  watcher->settle(frame, *channel);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  channel->close();
  // Read after our own close: the tests that expect `lost` to be false thereby also check that
  // closing the channel ourselves does not count as a lost connection.
  return {watcher->refusal(), watcher->connectionLost(), took};
}

}  // namespace

// With a grace period far longer than any test may take, returning at all shows the echo ended
// the wait.
TEST(TransmitWatcher, EchoEndsTheWaitBeforeTheGracePeriod) {
  FakeBroker fake(broker(Reply::echoAfter50ms));
  const auto outcome = sendOnce(fake, 120s);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_FALSE(outcome.lost);
  EXPECT_LT(outcome.took, 60s);
}

// Silence is neither a refusal nor a loss. The lower bound shows that settle waited out the whole
// 300 ms before giving up on the echo.
TEST(TransmitWatcher, NoEchoCountsAsSentAfterTheGracePeriod) {
  FakeBroker fake(broker(Reply::nothing));
  const auto outcome = sendOnce(fake, 300ms);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_FALSE(outcome.lost);
  EXPECT_GE(outcome.took, 300ms);
}

TEST(TransmitWatcher, ALookalikeFrameIsNotTheEcho) {
  FakeBroker fake(broker(Reply::lookalike));
  const auto outcome = sendOnce(fake, 300ms);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_GE(outcome.took, 300ms);  // it went on waiting for the real echo
}

TEST(TransmitWatcher, TheFirstRefusalWins) {
  FakeBroker fake(broker(Reply::refuseTwice));
  const auto outcome = sendOnce(fake, 120s);
  EXPECT_EQ(outcome.refusal, CANError::invalidFrame("listen-only"));
}

// A lost connection is reported apart from a refusal: `refusal` stays empty and `lost` alone tells
// the caller that the frame's fate is unknown.
TEST(TransmitWatcher, ConnectionEndingBeforeTheEchoIsNotASuccess) {
  FakeBroker fake(broker(Reply::closeConnection));
  const auto outcome = sendOnce(fake, 120s);
  EXPECT_EQ(outcome.refusal, std::nullopt);
  EXPECT_TRUE(outcome.lost);
}

TEST(TransmitWatcher, OldBrokerIsPolledForRefusalsOnly) {
  {
    FakeBroker fake(broker(Reply::nothing, 0x0201));
    const auto outcome = sendOnce(fake, 120s);  // the grace period does not apply
    EXPECT_EQ(outcome.refusal, std::nullopt);
    EXPECT_FALSE(outcome.lost);
    EXPECT_GE(outcome.took, 300ms);
  }
  {
    // Refusals still get through with the older version, and the first of the two is kept here as
    // well.
    FakeBroker fake(broker(Reply::refuseTwice, 0x0201));
    EXPECT_EQ(sendOnce(fake, 120s).refusal, CANError::invalidFrame("listen-only"));
  }
}
