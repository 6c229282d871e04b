// Seeded random round trips over every message kind, and the byte stream cut anywhere.

#include <gtest/gtest.h>

#include "PellixProtocol/Framing.h"
#include "RandomMessages.h"
#include "TestSupport.h"

using namespace PellixProtocol;
using namespace PellixProtocolTests;

// Kinds 0 to 28, with 150 messages for each, come from one fixed seed, so running the test again
// produces the same failing message. A kind numbered 29 or higher is not covered until the loop
// bound is raised.
TEST(RoundTrip, EveryMessageKindWithRandomValues) {
  RandomMessages random(0x5EED0001);
  for (std::size_t kind = 0; kind < 29; ++kind) {
    for (int i = 0; i < 150; ++i) {
      // Cleared before each message, because a NaN made for an earlier one would otherwise switch
      // off the value comparison below.
      random.producedNaN = false;
      const PellixMessage message = random.message(kind);
      const auto bytes = message.encoded();
      const PellixMessage decoded = PellixMessage::decode(bytes);
      ASSERT_EQ(decoded.tag(), message.tag());
      // NaN never equals itself: compare such messages by their bytes.
      if (!random.producedNaN) {
        ASSERT_EQ(decoded, message) << message.name() << " #" << i;
      }
      ASSERT_EQ(decoded.encoded(), bytes) << message.name() << " #" << i;
    }
  }
}

TEST(RoundTrip, ExtremeValuesSurviveUnchanged) {
  using M = PellixMessage;
  // 65535 bytes is the most that the two-byte length in front of a string can state.
  const std::string longest(65535, 'z');
  const std::string multiByte = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";  // é € 😀 U+10FFFF
  for (const auto& name : {std::string(), longest, multiByte}) {
    const PellixMessage hello = M::Hello{0xFFFF, name};
    EXPECT_EQ(PellixMessage::decode(hello.encoded()), hello);
  }
  CANCore::CANStatusEvent status;
  status.busLoad = std::numeric_limits<double>::quiet_NaN();
  // The counters are wider in memory than on the wire, where they take four signed bytes; these
  // are the two ends of that range.
  status.rxErrors = std::numeric_limits<std::int32_t>::min();
  status.txErrors = std::numeric_limits<std::int32_t>::max();
  const auto bytes = PellixMessage(M::Event{CANCore::CANEvent{status}}).encoded();
  const auto decoded = PellixMessage::decode(bytes);
  const auto& back = std::get<CANCore::CANStatusEvent>(decoded.get_if<M::Event>()->event);
  EXPECT_TRUE(std::isnan(*back.busLoad));
  EXPECT_EQ(back.rxErrors, status.rxErrors);
  EXPECT_EQ(back.txErrors, status.txErrors);
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), -0.0,
                   std::numeric_limits<double>::denorm_min()}) {
    const PellixMessage ack = M::HelloAck{0x0208, ~std::uint64_t{0}, d, 0xFFFFFFFF};
    const auto again = PellixMessage::decode(ack.encoded());
    // -0.0 == 0.0 is true, so only a comparison of the bits shows that the sign came through.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again.get_if<M::HelloAck>()->sessionStart), std::bit_cast<std::uint64_t>(d));
    EXPECT_EQ(again, ack);
  }
  // Every option bit of a send travels.
  for (int raw = 0; raw < 256; ++raw) {
    const PellixMessage send = M::Send{CANCore::CANFrame(1), CANCore::CANSendOptions{static_cast<std::uint8_t>(raw)}};
    EXPECT_EQ(PellixMessage::decode(send.encoded()), send);
  }
}

TEST(StreamDecoding, RandomMessagesCutAtRandomPointsDecodeToTheSameSequence) {
  RandomMessages random(0x5EED0002);
  random.allowHugeStrings = false;
  // The cuts have a generator of their own, so the cut points do not depend on how many random
  // numbers the messages use up.
  std::mt19937_64 cuts(0x5EED0003);
  for (int round = 0; round < 8; ++round) {
    std::vector<std::vector<std::uint8_t>> expected;
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 400; ++i) {
      const auto message = random.anyMessage();
      // Kept as bytes rather than as messages, so that messages holding a NaN can be compared too.
      expected.push_back(message.encoded());
      PellixFraming::appendFrame(message, stream);
    }
    // Each round uses one kind of chunking: 1-byte chunks, small, medium or up to 64 KiB.
    const std::size_t maxChunk = round == 0 ? 1 : round == 1 ? 7 : round < 5 ? 4096 : 65536;
    PellixFrameDecoder decoder;
    std::vector<std::vector<std::uint8_t>> decoded;
    std::size_t offset = 0;
    while (offset < stream.size()) {
      // 1 + x % maxChunk lies between 1 and maxChunk, so the offset moves on in each step: with
      // maxChunk 7 a chunk has 1 to 7 bytes. The minimum keeps the last chunk inside the stream.
      const std::size_t chunk = std::min<std::size_t>(1 + cuts() % maxChunk, stream.size() - offset);
      for (const auto& message : decoder.push(std::span(stream).subspan(offset, chunk))) {
        decoded.push_back(message.encoded());
      }
      offset += chunk;
    }
    // The stream ends on a frame boundary, so a byte left in the decoder would belong to a frame
    // it did not hand out.
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
    ASSERT_EQ(decoded.size(), expected.size()) << "round " << round;
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(decoded[i], expected[i]) << "message " << i;
  }
}
