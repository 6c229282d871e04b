// The server under pressure and with adapters: a bus opened for monitoring from the device
// monitor, settings changes told to every subscriber, the inbox's back-pressure with its overrun
// notice, a client that never reads, a lone send handled by its reader, and stopping with clients
// attached.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "FakeChannel.h"
#include "FakeMonitor.h"
#include "PellixBroker/PellixConnection.h"
#include "ServerHarness.h"

namespace PellixBroker::ServerTesting {
namespace {

using BrokerFakes::FakeChannel;
using BrokerFakes::FakeChannelFactory;
using BrokerFakes::FakeMonitor;
using CANCore::CANError;

constexpr std::uint64_t kAdapterHandle = 0x4200;
const std::string kAdapterName = "cnbl0042";

struct AdapterWorld {
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<FakeChannelFactory> channels = std::make_shared<FakeChannelFactory>();
  std::shared_ptr<std::vector<std::pair<std::string, std::int64_t>>> rateChanges =
      std::make_shared<std::vector<std::pair<std::string, std::int64_t>>>();

  BrokerConfiguration configuration() const {
    auto configuration = quietConfiguration();
    monitor->attachedAtStart({BrokerFakes::adapterInfo(kAdapterName, kAdapterHandle)});
    configuration.monitorFactory = [monitor = monitor] { return monitor; };
    configuration.channelFactory = [channels = channels](const CANCore::CANDeviceInfo& info) {
      return channels->make(info);
    };
    configuration.onBitrateChange = [changes = rateChanges](const std::string& name, std::int64_t rate) {
      changes->emplace_back(name, rate);
    };
    return configuration;
  }
};

std::optional<std::int64_t> rateOf(const PellixMessage::BusMode& mode) {
  if (!mode.bitrate) return std::nullopt;
  return mode.bitrate->bitsPerSecond;
}

TEST(ServerAdapter, OpenedForMonitoringSettingsChangesReachEverySubscriberAndARefusalReverts) {
  AdapterWorld world;
  world.channels->options.refusedBitsPerSecond = {125000};
  ServerHarness harness(world.configuration());
  ASSERT_TRUE(world.channels->waitForChannels(1));  // opened for monitoring, nobody asked
  ASSERT_TRUE(eventually([&] { return world.channels->last()->count(FakeChannel::Call::start) == 1; }));

  auto a = harness.client("alpha");
  auto b = harness.client("bravo");
  ASSERT_TRUE(ServerHarness::openAndStart(*a, kAdapterHandle));
  ASSERT_TRUE(ServerHarness::openAndStart(*b, kAdapterHandle));

  // A received frame reaches both.
  world.channels->last()->inject(CANCore::CANEvent{frame(0x321)});
  for (auto* client : {a.get(), b.get()}) {
    auto event = client->readCase<PellixMessage::Event>();
    ASSERT_TRUE(event);
    auto* received = std::get_if<CANCore::CANFrame>(&event->event);
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->id, 0x321u);
  }

  // A new rate: every subscriber is told.
  EXPECT_EQ(harness.broker->wait(harness.broker->setDeviceBitrate(kAdapterName, 250000)), std::nullopt);
  for (auto* client : {a.get(), b.get()}) {
    auto mode = client->readCase<PellixMessage::BusMode>();
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->handle, kAdapterHandle);
    EXPECT_EQ(rateOf(*mode), 250000);
  }

  // A rate the adapter refuses: the refusal comes back, the previous rate is restored, and the
  // subscribers hear nothing: what they were told last, 250000, is still so.
  auto refusal = harness.broker->wait(harness.broker->setDeviceBitrate(kAdapterName, 125000));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, CANError::Kind::bitrateNotSupported);
  EXPECT_EQ(world.rateChanges->back(), std::make_pair(kAdapterName, std::int64_t{250000}));
  for (auto* client : {a.get(), b.get()}) {
    client->send(PellixMessage::ListVirtualBuses{});
    std::vector<PellixMessage> before;
    ASSERT_TRUE(client->readCase<PellixMessage::VirtualBusList>(5s, &before));
    std::vector<std::optional<std::int64_t>> told;
    for (const auto& message : before) {
      if (auto* mode = message.get_if<PellixMessage::BusMode>()) told.push_back(rateOf(*mode));
    }
    EXPECT_TRUE(told.empty()) << told.size() << " busMode messages, the last at " << told.back().value_or(0);
  }
  EXPECT_EQ(world.channels->last()->lastStart()->first.bitsPerSecond, 250000);

  // Listen-only: sends are refused over the socket.
  EXPECT_EQ(harness.broker->wait(harness.broker->setDeviceMode(kAdapterName, CANCore::CANMode::listenOnly)),
            std::nullopt);
  a->send(PellixMessage::Send{frame(0x10), {}});
  auto error = a->readCase<PellixMessage::Error>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, CANError::notSupported("bus is listen-only"));
}

TEST(ServerAdapter, SendsHeldByTheChannelGiveOneOverrunNoticeAndEveryFrameInOrder) {
  AdapterWorld world;
  ServerHarness harness(world.configuration());
  ASSERT_TRUE(world.channels->waitForChannels(1));
  auto client = harness.client("flood");
  ASSERT_TRUE(ServerHarness::openAndStart(*client, kAdapterHandle));
  auto channel = world.channels->last();
  channel->hold(FakeChannel::Call::send);

  constexpr int kFrames = 600;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(client->send(PellixMessage::Send{frame(0x100 + i % 0x600), {}}));
  ASSERT_TRUE(channel->waitUntilHeld(FakeChannel::Call::send));
  // The reader fills the inbox (512 messages) and waits for room.
  auto connections = harness.server->connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_TRUE(eventually([&] { return connections[0]->inboxStalled(); }));
  channel->release(FakeChannel::Call::send);

  ASSERT_TRUE(eventually([&] { return channel->sentFrames().size() == kFrames; }, 30s));
  auto sent = channel->sentFrames();
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(sent[i].id, 0x100u + i % 0x600) << i;

  client->send(PellixMessage::ListVirtualBuses{});
  std::vector<PellixMessage> before;
  ASSERT_TRUE(client->readCase<PellixMessage::VirtualBusList>(10s, &before));
  std::vector<std::string> notices;
  for (const auto& message : before) {
    auto* event = message.get_if<PellixMessage::Event>();
    auto* status = event ? std::get_if<CANCore::CANStatusEvent>(&event->event) : nullptr;
    if (status && status->notice) notices.push_back(*status->notice);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], kAdapterName +
                            " can’t transmit as fast as frames are being offered to it. Sending is now being held back to "
                            "the speed of the bus — drop your own stale frames rather than waiting, or they will go out late.");
}

// Sends `count` CAN FD frames of 64 bytes on vcan0 from `sender`, numbered in their first bytes.
void sendNumberedFrames(RawClient& sender, int count) {
  for (int i = 0; i < count; ++i) {
    CANCore::CANFrame fd(0x200, false, false, true);
    std::vector<std::uint8_t> data(64, 0x5A);
    data[0] = static_cast<std::uint8_t>(i >> 16);
    data[1] = static_cast<std::uint8_t>(i >> 8);
    data[2] = static_cast<std::uint8_t>(i);
    fd.data = CANCore::CANPayload(data);
    ASSERT_TRUE(sender.send(PellixMessage::Send{fd, {}}));
  }
}

int numberOf(const PellixMessage& message) {
  auto* event = message.get_if<PellixMessage::Event>();
  auto* f = event ? std::get_if<CANCore::CANFrame>(&event->event) : nullptr;
  if (!f || f->data.size() < 3) return -1;
  return (f->data[0] << 16) | (f->data[1] << 8) | f->data[2];
}

TEST(ServerLoad, AClientThatNeverReadsIsDisconnectedPastFourMebibytesWhileOthersGetEverything) {
  ServerHarness harness;
  auto sender = harness.client("sender");
  auto reader = harness.client("reader");
  auto stuck = harness.client("stuck", 0x0208, 4096);
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*reader, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*stuck, vcan0));

  // Each copy is about 100 framed bytes: 60000 of them are far more than 4 MiB plus what the
  // socket buffers hold.
  constexpr int kFrames = 60000;
  std::atomic<int> inOrder{0};
  std::atomic<bool> readerFailed{false};
  std::thread readerThread([&] {
    int expected = 0;
    while (expected < kFrames) {
      auto message = reader->read(30s);
      if (!message) {
        readerFailed = true;
        return;
      }
      int number = numberOf(*message);
      if (number < 0) continue;
      if (number != expected) {
        readerFailed = true;
        return;
      }
      ++expected;
      inOrder = expected;
    }
  });
  sendNumberedFrames(*sender, kFrames);
  readerThread.join();
  EXPECT_FALSE(readerFailed);
  EXPECT_EQ(inOrder.load(), kFrames);

  // The stuck client's connection was ended: reading now gives what was written, then the end,
  // long before every frame.
  int lastNumber = -1;
  while (auto message = stuck->read(10s)) {
    int number = numberOf(*message);
    if (number >= 0) lastNumber = number;
  }
  EXPECT_TRUE(stuck->closed());
  EXPECT_LT(lastNumber, kFrames - 1);
  EXPECT_TRUE(eventually([&] { return harness.server->connectionCount() == 2; }));
}

TEST(ServerLoad, AClientThatOnlyReadsDoesNotWakeTheThreadReadingItsRequests) {
  // The connection's reader waits for input only: each time its client takes in an event, the
  // room that frees up on the socket must not wake it.
  ServerHarness harness;
  auto sender = harness.client("sender");
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
  const auto readersBefore = threadsNamed("pellix.conn.rd");
  auto listener = harness.client("listener");
  ASSERT_TRUE(ServerHarness::openAndStart(*listener, vcan0));
  std::vector<std::string> added;
  for (const auto& thread : threadsNamed("pellix.conn.rd")) {
    if (!readersBefore.contains(thread)) added.push_back(thread);
  }
  ASSERT_EQ(added.size(), 1u);
  const std::string listenersReader = added.front();

  constexpr int kFrames = 200;
  const long sleepsBefore = voluntarySwitches(listenersReader);
  for (int i = 0; i < kFrames; ++i) {
    // One event at a time, each read on its own.
    sender->send(PellixMessage::Send{frame(0x100 + static_cast<std::uint32_t>(i)), {}});
    auto event = listener->readCase<PellixMessage::Event>();
    ASSERT_TRUE(event) << "frame " << i;
  }
  const long sleeps = voluntarySwitches(listenersReader) - sleepsBefore;
  EXPECT_LT(sleeps, kFrames / 4) << "the listener's reader woke " << sleeps << " times for " << kFrames
                                 << " events its client read";
}

TEST(ServerLoad, ALoneSendIsFannedOutByItsReaderWhileEveryBrokerThreadIsBusy) {
  // A send that finds the broker idle, with nothing more from its client behind it: the
  // connection's reader handles it and writes the event to the listener itself, with no broker
  // thread free to do either.
  ServerHarness harness;
  auto sender = harness.client("sender");
  auto listener = harness.client("listener");
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
  ASSERT_TRUE(ServerHarness::openAndStart(*listener, vcan0));
  std::promise<void> idle;
  asio::post(harness.broker->strand(), [&idle] { idle.set_value(); });
  ASSERT_EQ(idle.get_future().wait_for(10s), std::future_status::ready);

  std::mutex lock;
  std::condition_variable changed;
  std::size_t holding = 0;
  bool released = false;
  for (std::size_t i = 0; i < harness.runtimeThreads(); ++i) {
    asio::post(harness.executor(), [&] {
      std::unique_lock guard(lock);
      ++holding;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    });
  }
  struct Release {
    std::mutex& lock;
    std::condition_variable& changed;
    bool& released;
    ~Release() {
      {
        std::lock_guard guard(lock);
        released = true;
      }
      changed.notify_all();
    }
  } release{lock, changed, released};
  {
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return holding == harness.runtimeThreads(); }));
  }

  sender->send(PellixMessage::Send{frame(0x321), {}});
  auto event = listener->readCase<PellixMessage::Event>();
  ASSERT_TRUE(event) << "the frame waited for a broker thread";
  const auto* received = std::get_if<CANCore::CANFrame>(&event->event);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->id, 0x321u);
}

TEST(ServerLoad, AFlushingCloseOfAClientThatNeverReadsEndsAtItsDeadline) {
  ServerHarness harness;
  auto admin = harness.client("admin");
  admin->send(PellixMessage::AddVirtualBus{"doomed"});
  ASSERT_TRUE(admin->readCase<PellixMessage::Ok>());
  const std::uint64_t doomed = vcan0 + 1;
  auto sender = harness.client("sender");
  auto stuck = harness.client("stuck", 0x0208, 4096);
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, doomed));
  ASSERT_TRUE(ServerHarness::openAndStart(*stuck, doomed));
  // Enough to block the stuck client's writer, far below the 4 MiB bound.
  sendNumberedFrames(*sender, 5000);
  sender->send(PellixMessage::ListVirtualBuses{});
  ASSERT_TRUE(sender->readCase<PellixMessage::VirtualBusList>());

  std::shared_ptr<PellixConnection> stuckConnection;
  for (const auto& connection : harness.server->connections()) {
    if (connection->clientName() == "stuck") stuckConnection = connection;
  }
  ASSERT_TRUE(stuckConnection);

  // The bus goes away: the stuck client is to be closed after its output is written, which it
  // never reads. The connection still ends (both threads, the socket closed) at the flush
  // deadline instead of waiting for the client for ever.
  admin->send(PellixMessage::RemoveVirtualBus{"doomed"});
  ASSERT_TRUE(admin->readCase<PellixMessage::Ok>());
  EXPECT_FALSE(stuckConnection->threadsFinished());
  EXPECT_TRUE(eventually([&] { return stuckConnection->threadsFinished(); }, 20s));
  // Reading now shows the end of the stream.
  while (stuck->read(10s)) {
  }
  EXPECT_TRUE(stuck->closed());
}

TEST(ServerLoad, StopWithClientsAttachedEndsEveryConnectionAndLeavesNothingBehind) {
  auto harness = std::make_unique<ServerHarness>();
  const std::size_t threadsBefore = countThreadsOutsideOffloadPool();  // runtime, accept thread
  const auto socketsBefore = openSockets();  // the listening socket
  {
    auto idle = harness->client("idle");
    auto sender = harness->client("sender");
    auto stuck = harness->client("stuck", 0x0208, 4096);
    ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
    ASSERT_TRUE(ServerHarness::openAndStart(*stuck, vcan0));
    sendNumberedFrames(*sender, 5000);  // the stuck client's writer now blocks
    sender->send(PellixMessage::ListVirtualBuses{});
    ASSERT_TRUE(sender->readCase<PellixMessage::VirtualBusList>());
    ASSERT_EQ(harness->server->connectionCount(), 3u);

    const std::string path = harness->path();
    harness->server->stop();
    EXPECT_EQ(harness->server->connectionCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    EXPECT_NE(RawClient::tryConnect(path), 0);
    for (auto* client : {idle.get(), sender.get(), stuck.get()}) {
      while (client->read(5s)) {
      }
      EXPECT_TRUE(client->closed());
    }
  }
  // Every connection's threads were joined and sockets closed; the accept thread and the
  // listening socket are gone too.
  EXPECT_EQ(countThreadsOutsideOffloadPool(), threadsBefore - 1);
  EXPECT_EQ(openSockets().size(), socketsBefore.size() - 1) << ::testing::PrintToString(openSockets());
  harness.reset();
}

}  // namespace
}  // namespace PellixBroker::ServerTesting
