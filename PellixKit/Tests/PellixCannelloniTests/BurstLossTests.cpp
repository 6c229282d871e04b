// A burst the broker cannot keep up with: the channel's stream keeps the newest events, and
// whatever it has to drop shows as overruns in the statistics and as an overrun report to the
// reader.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "CannelloniPeer.h"
#include "PellixCannelloni/CannelloniChannel.h"
#include "TestSupport.h"

namespace {

using namespace CannelloniTests;
using CANCore::CANEvent;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using CannelloniTestPeer::Frame;
using CannelloniTestPeer::TcpPeer;
using PellixCannelloni::CannelloniChannel;
using PellixCannelloni::CannelloniConfig;
using PellixCannelloni::CannelloniTransport;

TEST(CannelloniBurst, EveryEventTheStreamDropsIsAnOverrunAndTheReaderIsTold) {
  TcpPeer peer;
  CannelloniChannel channel(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::tcp, 0), 5.0);
  channel.start(CANCore::CANBitrate(500000), CANCore::CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  auto events = channel.events();

  // Nobody reads while the burst arrives: far more than the stream keeps.
  constexpr std::uint32_t kBurst = 5000;
  std::vector<Frame> burst;
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    Frame frame;
    frame.id = i & 0x7FF;
    frame.data = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    burst.push_back(frame);
  }
  ASSERT_TRUE(peer.injectFrames(burst));
  ASSERT_TRUE(eventually([&] { return channel.statistics()->rxFrames == kBurst; }));

  // Then the reader catches up with what is buffered.
  std::uint64_t frames = 0;
  std::uint64_t reports = 0;
  std::optional<std::uint32_t> lastSerial;
  bool inOrder = true;
  while (auto event = events->tryNext()) {
    if (const auto* frame = std::get_if<CANFrame>(&*event)) {
      ++frames;
      const std::uint32_t serial = std::uint32_t{frame->data[0]} | (std::uint32_t{frame->data[1]} << 8);
      if (lastSerial && serial <= *lastSerial) inOrder = false;
      lastSerial = serial;
    } else if (std::get<CANStatusEvent>(*event).receiveOverrun) {
      ++reports;
    }
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(lastSerial, kBurst - 1) << "the newest frames are the ones kept";
  EXPECT_GE(reports, 1u) << "the reader hears that events were lost";
  EXPECT_EQ(frames + reports, CannelloniChannel::eventBufferLimit);

  // Every event that never reached the reader is one overrun: the frames it lost, and any
  // earlier report that a later one pushed out.
  const auto stats = channel.statistics();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->overruns, kBurst - frames);
  EXPECT_LE(stats->overruns - (kBurst - frames), kBurst / CannelloniChannel::eventBufferLimit + 1);
  channel.close();
}

TEST(CannelloniBurst, AReaderThatKeepsUpSeesNoOverrun) {
  TcpPeer peer;
  CannelloniChannel channel(CannelloniConfig("127.0.0.1", peer.port(), CannelloniTransport::tcp, 0), 5.0);
  channel.start(CANCore::CANBitrate(500000), CANCore::CANMode::normal);
  ASSERT_TRUE(peer.waitForClient());
  auto events = channel.events();
  std::vector<Frame> batch(100);
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i].id = static_cast<std::uint32_t>(i);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(peer.injectFrames(batch));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto event = nextWithin(*events);
      ASSERT_TRUE(event);
      ASSERT_TRUE(std::holds_alternative<CANFrame>(*event));
    }
  }
  EXPECT_EQ(channel.statistics()->overruns, 0u);
  EXPECT_FALSE(events->tryNext());
  channel.close();
}

}  // namespace
