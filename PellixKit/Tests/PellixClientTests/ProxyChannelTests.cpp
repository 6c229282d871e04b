/*
 * Runs a proxy channel against a fake broker inside the test and checks what the channel makes of
 * the broker's messages. Each test builds a handler with busBroker, which answers hello, open and
 * start, and adds its own answers for the messages it cares about. The test then opens a channel
 * on the broker's path, starts it, and reads the results back through getters, callbacks or the
 * event stream. Broker answers arrive in the order they were sent, so a statistics request doubles
 * as a barrier: once it is answered, whatever the broker sent earlier has been handled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "FakeBroker.h"
#include "PellixClient/PellixProxyChannel.h"

using namespace std::chrono_literals;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANFrame;
using CANCore::CANMode;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;

namespace {

CANCore::CANDeviceInfo vcan0() {
  CANCore::CANDeviceInfo info;
  info.name = "vcan0";
  info.handle = 0xF000000000000000ULL;
  return info;
}

// A broker of `version` that opens and starts any bus; `extra` sees every message too.
FakeBroker::Handler busBroker(std::uint16_t version,
                              std::function<void(FakeClient&, const PellixMessage&)> extra = nullptr) {
  // Both arguments are captured by value, so the handler stays valid after busBroker returns. What
  // a test's own `extra` captures by reference still has to outlive the broker.
  return [version, extra](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client, version);
    // The answer repeats the handle from the request and gives the channel its first mode and bit
    // rate, with no bit timing.
    if (auto* open = m.get_if<PellixMessage::OpenChannel>())
      client.send(PellixMessage::BusMode{open->handle, CANMode::listenOnly, CANBitrate{500000}, std::nullopt});
    if (m.is<PellixMessage::Start>()) client.send(PellixMessage::Ok{});
    // Runs after the standard answers, so on Start the Ok is on its way before anything a test
    // adds, such as a burst of events.
    if (extra) extra(client, m);
  };
}

}  // namespace

TEST(PellixProxyChannel, VersionGates) {
  struct Case {
    std::uint16_t version;
    bool echoes;
    bool transmitters, bitrate, ownEchoes;
  };
  // The rows bracket the versions at which features appear: bit rate reporting is there at 0x0206
  // but not at 0x0201, transmitters at 0x0208 but not at 0x0206. Own echoes need both a recent
  // enough broker and the request, so they are off at 0x0201 despite the request and off at 0x0208
  // without it.
  const Case cases[] = {
      {0x0208, true, true, true, true},
      {0x0206, true, false, true, true},
      {0x0201, true, false, false, false},
      {0x0208, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    FakeBroker broker(busBroker(c.version));
    auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, c.echoes);
    // Until start() the channel reports no features, normal mode and no bit rate, whatever version
    // the broker has.
    EXPECT_FALSE(channel->reportsTransmitters());
    EXPECT_FALSE(channel->reportsBitrate());
    EXPECT_FALSE(channel->echoesOwnTransmissions());
    EXPECT_EQ(channel->mode(), CANMode::normal);
    EXPECT_EQ(channel->bitrate(), std::nullopt);
    EXPECT_EQ(channel->statistics(), std::nullopt);  // before start: at once
    channel->start();
    EXPECT_EQ(channel->reportsTransmitters(), c.transmitters);
    EXPECT_EQ(channel->reportsBitrate(), c.bitrate);
    EXPECT_EQ(channel->echoesOwnTransmissions(), c.ownEchoes);
    // The bus-mode answer to openChannel has been handled before start() returned.
    EXPECT_EQ(channel->mode(), CANMode::listenOnly);
    EXPECT_EQ(channel->bitrate(), CANBitrate{500000});
    // Nothing in busBroker sets these numbers, so they have to agree with what
    // FakeBroker::answerHello sends. They are expected for the oldest version in the table as
    // well.
    EXPECT_EQ(channel->session(), (PellixClient::PellixSession{42, 1.0e9}));
    EXPECT_EQ(channel->ownTransmitterID(), 7u);
  }
}

TEST(PellixProxyChannel, ChangeDetectionFiresOnlyForWhatChanged) {
  FakeClient* brokerSide = nullptr;
  // Hands brokerSide from the handler to the test: the pointer is written before set_value(), so
  // it may be read once wait() has returned. A second Start would make set_value() throw.
  std::promise<void> started;
  FakeBroker broker(busBroker(0x0208, [&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Start>()) {
      brokerSide = &client;
      started.set_value();
    }
    if (m.is<PellixMessage::RequestStatistics>()) client.send(PellixMessage::Statistics{std::nullopt});
  }));
  auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
  // The callbacks need not run on the test's thread, so calls is guarded both where it is written
  // and where it is compared.
  std::mutex lock;
  std::vector<std::string> calls;
  // The callbacks are set before start() so that they also see the bus mode the broker sent in
  // answer to the open request.
  channel->setOnModeChange([&](CANMode m) {
    std::lock_guard g(lock);
    calls.push_back("mode " + std::string(CANCore::caseName(m)));
  });
  channel->setOnBitrateChange([&](const std::optional<CANBitrate>& b) {
    std::lock_guard g(lock);
    calls.push_back("bitrate " + (b ? std::to_string(b->bitsPerSecond) : std::string("nil")));
  });
  channel->setOnBitTimingChange([&](const std::optional<CANCore::CANBitTiming>& t) {
    std::lock_guard g(lock);
    calls.push_back(std::string("timing ") + (t ? "set" : "nil"));
  });
  channel->start();
  started.get_future().wait();
  // Identical, then only the bit rate changes, then the mode; a statistics round trip after
  // each makes sure the bus-mode message has been handled.
  brokerSide->send(PellixMessage::BusMode{1, CANMode::listenOnly, CANBitrate{500000}, std::nullopt});
  brokerSide->send(PellixMessage::BusMode{1, CANMode::listenOnly, CANBitrate{250000}, std::nullopt});
  brokerSide->send(PellixMessage::BusMode{1, CANMode::normal, CANBitrate{250000}, std::nullopt});
  // This request goes out after the three messages above, so its answer comes back behind them and
  // they have been handled by the time calls is read. The broker answers without statistics, hence
  // no bus load.
  EXPECT_EQ(channel->busLoad(), std::nullopt);
  std::lock_guard g(lock);
  // The first three entries come from the broker's first bus mode, where even an absent timing is
  // reported once as nil. The identical message adds nothing, the next adds just the new bit rate,
  // and the last just the mode. The handle 1 in those messages is not the one that was opened, and
  // the channel applies them all the same.
  EXPECT_EQ(calls, (std::vector<std::string>{"mode listenOnly", "bitrate 500000", "timing nil", "bitrate 250000",
                                              "mode normal"}));
}

TEST(PellixProxyChannel, TransmittersFiltersAndClose) {
  FakeClient* brokerSide = nullptr;
  FakeBroker broker(busBroker(0x0208, [&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Start>()) {
      brokerSide = &client;
      client.send(PellixMessage::Transmitter{{5, "first", 100}});
      // Same identifier as the line before: the later introduction has to win, including its
      // process number.
      client.send(PellixMessage::Transmitter{{5, "replaced", 101}});
      CANFrame frame(0x123);
      frame.isTransmit = true;
      frame.transmitterID = 5;
      client.send(PellixMessage::Event{frame});
      // A frame without a transmitter, for which the lookup has to come back empty.
      client.send(PellixMessage::Event{CANFrame(0x124)});
    }
  }));
  auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
  channel->start();
  auto events = channel->events();
  // The deadline turns a missing event into a failed assertion instead of a test that hangs.
  const auto first = events->next(std::chrono::steady_clock::now() + 10s);
  const auto second = events->next(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(channel->transmitter(std::get<CANFrame>(*first)), (PellixProtocol::PellixTransmitter{5, "replaced", 101}));
  EXPECT_EQ(channel->transmitter(std::get<CANFrame>(*second)), std::nullopt);
  EXPECT_EQ(channel->transmitter(5)->name, "replaced");

  channel->clearFilters();
  channel->send(CANFrame(0x7FF));
  channel->stop();
  // Stop is the last of the three calls above, so once it has arrived the filters and the frame
  // are in as well, at n - 3 and n - 2. The word `template` is needed because the type of `all`
  // depends on the lambda's parameter.
  ASSERT_TRUE(broker.waitUntil([](const auto& all) { return all.back().template is<PellixMessage::Stop>(); }));
  const auto all = broker.received();
  const auto n = all.size();
  // Guards the unsigned subtraction n - 3 below.
  ASSERT_GE(n, 3u);
  ASSERT_NE(all[n - 3].get_if<PellixMessage::SetFilters>(), nullptr);
  // Clearing the filters is sent as a filter message with an empty list.
  EXPECT_TRUE(all[n - 3].get_if<PellixMessage::SetFilters>()->filters.empty());
  EXPECT_EQ(all[n - 2].get_if<PellixMessage::Send>()->frame, CANFrame(0x7FF));

  channel->close();
  // No deadline is given here: closing has to end the stream, or this call would wait for an event
  // that isn't coming.
  EXPECT_EQ(events->next(), std::nullopt);
  EXPECT_TRUE(events->isFinished());
  ASSERT_TRUE(broker.waitUntil([](const auto& all) { return all.back().template is<PellixMessage::Close>(); }));
  channel->close();  // a second close sends nothing
  EXPECT_TRUE(broker.waitForClientEnd());
  EXPECT_TRUE(broker.received().back().is<PellixMessage::Close>());
  channel->send(CANFrame(1));  // dropped
}

// The broker introduces a transmitter before its frames. A program that keeps listening while
// short-lived senders come and go remembers only the transmitters heard from most recently, and
// one that keeps sending stays named however many came and went meanwhile.
TEST(PellixProxyChannel, TransmittersHeardFromRecentlyStayNamedAndTheRestAreForgotten) {
  constexpr std::size_t limit = PellixClient::PellixProxyChannel::transmitterLimit;
  constexpr std::uint32_t steadyID = 1;
  constexpr std::uint32_t firstShortLived = 1000;
  // Three times the limit, so that most of the short-lived transmitters have to be forgotten.
  constexpr std::uint32_t shortLived = 3 * limit;
  const auto sentBy = [](std::uint32_t transmitter) {
    CANFrame frame(0x100);
    frame.isTransmit = true;
    frame.transmitterID = transmitter;
    return PellixMessage::Event{frame};
  };
  FakeBroker broker(busBroker(0x0208, [&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Start>()) {
      // The steady transmitter is introduced this once. From here on, only its frames can keep its
      // name remembered.
      client.send(PellixMessage::Transmitter{{steadyID, "steady", 10}});
      client.send(sentBy(steadyID));
      for (std::uint32_t i = 0; i < shortLived; ++i) {
        client.send(PellixMessage::Transmitter{{firstShortLived + i, "pellixctl", static_cast<std::int32_t>(20 + i)}});
        client.send(sentBy(firstShortLived + i));
        // At most limit / 2 newcomers arrive between two steady frames, fewer than it takes to
        // push out an entry that has just been heard from. The first repeat comes at i = 0.
        if (i % (limit / 2) == 0) client.send(sentBy(steadyID));
      }
    }
    if (m.is<PellixMessage::RequestStatistics>()) client.send(PellixMessage::Statistics{std::nullopt});
  }));
  auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
  channel->start();
  EXPECT_EQ(channel->statistics(), std::nullopt);  // answered after the burst: all of it handled

  EXPECT_EQ(channel->transmitter(steadyID), (PellixProtocol::PellixTransmitter{steadyID, "steady", 10}));
  const std::uint32_t last = firstShortLived + shortLived - 1;
  // The process number follows the index, 20 + i, so the last sender has 20 + shortLived - 1.
  const PellixProtocol::PellixTransmitter newest{last, "pellixctl", static_cast<std::int32_t>(20 + shortLived - 1)};
  EXPECT_EQ(channel->transmitter(last), newest);
  EXPECT_EQ(channel->transmitter(firstShortLived), std::nullopt);
  std::size_t named = 0;
  // Counts how many short-lived names are left, with `last` included in the range.
  for (std::uint32_t id = firstShortLived; id <= last; ++id) named += channel->transmitter(id).has_value() ? 1 : 0;
  EXPECT_EQ(named, limit - 1);  // the newest short-lived ones beside the steady one
  channel->close();
}

TEST(PellixProxyChannel, SlowConsumerKeepsTheNewest1024EventsAndIsToldOfEveryLoss) {
  // The broker's own count of overruns on the bus; the channel's losses come on top.
  constexpr std::uint64_t brokerOverruns = 7;
  struct Case {
    std::uint32_t burst;
    bool lost;
  };
  // Bursts of 1000 and 1024 have to fit without loss, the second filling the buffer to the brim.
  // 3000 and 20000 overflow it, the latter many times over.
  for (const auto& c : {Case{1000, false}, Case{1024, false}, Case{3000, true}, Case{20000, true}}) {
    SCOPED_TRACE(c.burst);
    FakeBroker broker(busBroker(0x0208, [&](FakeClient& client, const PellixMessage& m) {
      if (m.is<PellixMessage::Start>())
        for (std::uint32_t i = 0; i < c.burst; ++i) client.send(PellixMessage::Event{CANFrame(i & 0x7FF)});
      if (m.is<PellixMessage::RequestStatistics>()) {
        CANCore::CANChannelStats stats;
        stats.overruns = brokerOverruns;
        client.send(PellixMessage::Statistics{stats});
      }
    }));
    auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
    // Nobody reads events until the statistics are in, which is what makes this consumer slow. The
    // channel has to buffer by itself, since events() is first called after the burst.
    channel->start();
    // Answered after the burst, so every event of it has been handled.
    const auto stats = channel->statistics();
    ASSERT_TRUE(stats);
    auto events = channel->events();
    EXPECT_EQ(events->bufferedCount(), std::min<std::size_t>(c.burst, PellixClient::PellixProxyChannel::eventBufferLimit));

    std::vector<std::uint32_t> frames;
    std::size_t reports = 0;
    // tryNext() returns empty instead of waiting, so the loop ends when the buffer is drained.
    while (auto event = events->tryNext()) {
      if (const auto* frame = std::get_if<CANFrame>(&*event)) {
        frames.push_back(frame->id);
      } else {
        // std::get throws for any other kind of event, so besides frames the stream may hold
        // status events alone.
        const auto& status = std::get<CANCore::CANStatusEvent>(*event);
        EXPECT_TRUE(status.receiveOverrun);
        ++reports;
      }
    }
    // The newest frames arrive, in order, ending with the burst's last.
    ASSERT_FALSE(frames.empty());
    // Identifiers wrap at 2048 because of the mask. If 1023 frames remain of 3000, the first has
    // index 3000 - 1023 = 1977 and identifier 1977, and the last has index 2999 and identifier
    // 951.
    for (std::size_t i = 0; i < frames.size(); ++i)
      EXPECT_EQ(frames[i], (c.burst - frames.size() + i) & 0x7FF) << i;
    const std::uint64_t framesLost = c.burst - frames.size();
    // The channel adds its own losses to the broker's 7, so those are taken off before comparing.
    const std::uint64_t overruns = stats->overruns - brokerOverruns;
    if (!c.lost) {
      EXPECT_EQ(reports, 0u);
      EXPECT_EQ(framesLost, 0u);
      EXPECT_EQ(overruns, 0u);
      continue;
    }
    EXPECT_GE(reports, 1u);
    // Each lost event is counted: every lost frame, and the few earlier reports a burst pushes out.
    EXPECT_GE(overruns, framesLost);
    // Reports take up buffer space and can be pushed out too, which counts as a loss. The
    // allowance is about one report per full buffer: with a limit of 1024, a burst of 3000 allows
    // 2 + 1 = 3 above the lost frames, and 20000 allows 19 + 1 = 20.
    EXPECT_LE(overruns, framesLost + c.burst / PellixClient::PellixProxyChannel::eventBufferLimit + 1);
  }
}

TEST(PellixProxyChannel, BusDisappearingReportsTheErrorAndEndsTheStream) {
  FakeBroker broker(busBroker(0x0208, [](FakeClient& client, const PellixMessage& m) {
    // Waiting for a frame from the client lets the test install its error callback before the bus
    // goes away.
    if (m.is<PellixMessage::Send>()) {
      client.send(PellixMessage::Error{CANError::disconnected()});
      client.closeNow();
    }
  }));
  auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
  // A promise can be set once, so the closed connection must not be reported as a second error
  // after the one the broker sent.
  std::promise<CANError> error;
  channel->start();
  channel->setOnError([&](const CANError& e) { error.set_value(e); });  // set after start
  channel->send(CANFrame(0x10));
  EXPECT_EQ(error.get_future().get(), CANError::disconnected());
  EXPECT_EQ(channel->events()->next(), std::nullopt);
  // With the connection gone this has to return empty instead of waiting for an answer.
  EXPECT_EQ(channel->statistics(), std::nullopt);
}

TEST(PellixProxyChannel, EventsCanBeAwaitedInACoroutine) {
  FakeBroker broker(busBroker(0x0208, [](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Start>()) {
      client.send(PellixMessage::Event{CANFrame(0x42)});
      // Closing right after the event ends the stream, and that ends the coroutine's loop. The
      // event sent before it must still be delivered.
      client.closeNow();
    }
  }));
  auto channel = PellixClient::openChannel(vcan0(), broker.path(), false, false);
  channel->start();
  auto events = channel->events();
  asio::io_context context;
  std::vector<std::uint32_t> ids;
  // The coroutine uses locals by reference, which holds because run() below returns before they go
  // out of scope.
  auto consume = [&]() -> asio::awaitable<void> {
    while (auto event = co_await events->nextAsync()) ids.push_back(std::get<CANFrame>(*event).id);
  };
  asio::co_spawn(context, consume, asio::detached);
  // Returns when the coroutine has finished and no work is left, so ids is complete afterwards.
  context.run();
  EXPECT_EQ(ids, std::vector<std::uint32_t>{0x42});
}
