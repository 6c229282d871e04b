// The 4-byte length framing and the incremental frame decoder.

#include <gtest/gtest.h>

#include "PellixProtocol/Framing.h"
#include "TestSupport.h"

using namespace PellixProtocol;
using namespace PellixProtocolTests;
using M = PellixMessage;

namespace {

// Returns the messages completed by this one call. Bytes of an unfinished frame stay in the
// decoder for the next.
std::vector<PellixMessage> pushAll(PellixFrameDecoder& decoder, const std::vector<std::uint8_t>& data) {
  return decoder.push(data);
}

// Gives the protocol error a push throws, or nothing if the push succeeds. Other exception types
// pass through and fail the test.
std::optional<PellixProtocolError> pushError(PellixFrameDecoder& decoder, const std::vector<std::uint8_t>& data) {
  try {
    (void)decoder.push(data);
  } catch (const PellixProtocolError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace

TEST(Framing, PutsTheBigEndianLengthBeforeTheMessage) {
  EXPECT_EQ(hex(PellixFraming::frame(M::Ok{})), "00 00 00 01 86");
  // The length counts the message without its own four bytes: tag 1, version 2, character count 2
  // and four characters make 9.
  EXPECT_EQ(hex(PellixFraming::frame(M::Hello{0x0208, "dump"})), "00 00 00 09 01 02 08 00 04 64 75 6D 70");
  // A long message: the length uses all four bytes in order.
  const auto framed = PellixFraming::frame(M::AddVirtualBus{std::string(0x1234, 'a')});
  // The name has 0x1234 characters; the tag and the two-byte count add 3, giving 0x1237.
  EXPECT_EQ(hex({framed.begin(), framed.begin() + 4}), "00 00 12 37");
}

TEST(Framing, AppendFrameAddsToASharedBufferAndLeavesItAloneOnRefusal) {
  std::vector<std::uint8_t> outbox = bytes("AA BB");
  PellixFraming::appendFrame(M::Ok{}, outbox);
  PellixFraming::appendFrame(M::Start{}, outbox);
  EXPECT_EQ(hex(outbox), "AA BB 00 00 00 01 86 00 00 00 01 04");
  // A string's count has two bytes, so 65535 is the longest that fits and 65536 is refused. The
  // outbox must stay as it was, because a partial frame in it would shift everything the peer
  // reads after it.
  EXPECT_THROW(PellixFraming::appendFrame(M::AddVirtualBus{std::string(65536, 'a')}, outbox), PellixEncodingError);
  EXPECT_EQ(hex(outbox), "AA BB 00 00 00 01 86 00 00 00 01 04");
}

TEST(FrameDecoder, AFrameSplitByteByByteYieldsItsMessageOnTheLastByte) {
  const auto framed = PellixFraming::frame(M::Hello{0x0208, "dump"});
  PellixFrameDecoder decoder;
  // Stops one byte short of the end, so 12 of the 13 bytes must each yield nothing. Writing i + 1
  // < size avoids subtracting from an unsigned size.
  for (std::size_t i = 0; i + 1 < framed.size(); ++i) {
    EXPECT_TRUE(decoder.push(std::span(framed).subspan(i, 1)).empty()) << i;
  }
  const auto messages = decoder.push(std::span(framed).subspan(framed.size() - 1, 1));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PellixMessage(M::Hello{0x0208, "dump"}));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, ThreeWholeFramesAndHalfAFourth) {
  std::vector<std::uint8_t> stream;
  PellixFraming::appendFrame(M::Ok{}, stream);
  PellixFraming::appendFrame(M::Start{}, stream);
  PellixFraming::appendFrame(M::OpenChannel{9, true}, stream);
  const auto fourth = PellixFraming::frame(M::Hello{0x0208, "dump"});
  // Six bytes are the four length bytes, the tag and the first half of the version, so the cut
  // falls inside a field.
  stream.insert(stream.end(), fourth.begin(), fourth.begin() + 6);
  PellixFrameDecoder decoder;
  const auto messages = decoder.push(stream);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], PellixMessage(M::Ok{}));
  EXPECT_EQ(messages[1], PellixMessage(M::Start{}));
  EXPECT_EQ(messages[2], PellixMessage(M::OpenChannel{9, true}));
  EXPECT_EQ(decoder.bufferedBytes(), 6u);
  const auto rest = decoder.push(std::span(fourth).subspan(6));
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], PellixMessage(M::Hello{0x0208, "dump"}));
}

TEST(FrameDecoder, ExactlySixteenMiBIsAcceptedAndOneMoreIsRefusedAtOnce) {
  // The length alone: the decoder waits for the payload.
  PellixFrameDecoder waiting;
  // 01 00 00 00 is 16,777,216, exactly 16 MiB and still allowed.
  EXPECT_TRUE(pushAll(waiting, bytes("01 00 00 00")).empty());
  EXPECT_EQ(waiting.bufferedBytes(), 4u);
  // The whole 16 MiB frame decodes (an ok whose padding is ignored as a newer peer's fields).
  std::vector<std::uint8_t> payload(PellixFrameDecoder::maxFrameLength, 0);
  payload[0] = 0x86;
  auto messages = waiting.push(payload);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], PellixMessage(M::Ok{}));
  EXPECT_EQ(waiting.bufferedBytes(), 0u);

  // One byte more is refused as soon as the four length bytes are in.
  PellixFrameDecoder refusing;
  // The first two bytes match those of the allowed length, so nothing can be decided yet.
  EXPECT_TRUE(pushAll(refusing, bytes("01 00")).empty());
  // Completes the length 01 00 00 01, one above the limit. A length that is too large is reported
  // with the same error as a message that is too short.
  EXPECT_EQ(pushError(refusing, bytes("00 01")), PellixProtocolError::truncated());
  PellixFrameDecoder huge;
  EXPECT_EQ(pushError(huge, bytes("FF FF FF FF")), PellixProtocolError::truncated());
}

TEST(FrameDecoder, AFailureIsStickyAndReturnsNothingOfThatCall) {
  std::vector<std::uint8_t> stream;
  PellixFraming::appendFrame(M::Ok{}, stream);
  const auto bad = bytes("00 00 00 01 12");  // an unknown tag
  stream.insert(stream.end(), bad.begin(), bad.end());
  // A valid frame after the bad one, which must not be decoded either.
  PellixFraming::appendFrame(M::Start{}, stream);

  PellixFrameDecoder decoder;
  // The ok in front of the bad frame was complete, yet the call throws and its message is not
  // handed out.
  EXPECT_EQ(pushError(decoder, stream), PellixProtocolError::unknownTag(0x12));
  // Every later call fails the same way, whatever it brings.
  EXPECT_EQ(pushError(decoder, PellixFraming::frame(M::Ok{})), PellixProtocolError::unknownTag(0x12));
  // Even an empty push repeats the stored error.
  EXPECT_EQ(pushError(decoder, {}), PellixProtocolError::unknownTag(0x12));
  ASSERT_TRUE(decoder.failure().has_value());
  EXPECT_EQ(*decoder.failure(), PellixProtocolError::unknownTag(0x12));
  // What was buffered is dropped at the failure, so a failed decoder holds no input.
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(FrameDecoder, PushIntoAReusedVectorAppendsAndIsLeftAloneOnFailure) {
  // Starts with one message in it, to show that push appends and does not clear the vector.
  std::vector<PellixMessage> received{M::Stop{}};
  PellixFrameDecoder decoder;
  decoder.push(PellixFraming::frame(M::Ok{}), received);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], PellixMessage(M::Ok{}));
  std::vector<std::uint8_t> stream = PellixFraming::frame(M::Start{});
  const auto bad = bytes("00 00 00 01 00");
  stream.insert(stream.end(), bad.begin(), bad.end());
  // The start frame decodes before the bad one is reached. It must not show up in the vector,
  // which keeps its two messages.
  EXPECT_THROW(decoder.push(stream, received), PellixProtocolError);
  EXPECT_EQ(received.size(), 2u);
}

TEST(FrameDecoder, AnEmptyFrameIsTruncated) {
  PellixFrameDecoder decoder;
  // A length of zero leaves no room for the tag, so it is an error and not a message to skip.
  EXPECT_EQ(pushError(decoder, bytes("00 00 00 00")), PellixProtocolError::truncated());
}

TEST(FrameDecoder, ErrorsOfTheBodyPropagate) {
  struct Case {
    const char* hex;
    PellixProtocolError error;
  };
  // Each frame is complete by its length, so these errors come from the message inside: a bus mode
  // whose handle is cut off, a bus name that is not UTF-8, and a remote bus with transport 5.
  for (const Case& c : {Case{"00 00 00 02 89 00", PellixProtocolError::truncated()},
                        Case{"00 00 00 04 0A 00 01 FF", PellixProtocolError::invalidString()},
                        Case{"00 00 00 0C 0D 00 00 00 00 00 00 05 00 00 00 00", PellixProtocolError::unknownDiscriminator(5)}}) {
    // A new decoder for each case, because a failure sticks.
    PellixFrameDecoder decoder;
    EXPECT_EQ(pushError(decoder, bytes(c.hex)), c.error) << c.hex;
  }
}

TEST(FrameDecoder, ABufferedTailIsKeptAcrossManyCalls) {
  // A large frame arriving in small pieces after a complete one.
  std::vector<std::uint8_t> stream;
  PellixFraming::appendFrame(M::Ok{}, stream);
  // Each name takes 2 + 300 bytes, so the message has 3 + 200 * 302 = 60403 bytes. With its length
  // and the ok frame the stream is 60412 bytes long and arrives in 61 pushes.
  const PellixMessage big = M::VirtualBusList{std::vector<std::string>(200, std::string(300, 'q'))};
  PellixFraming::appendFrame(big, stream);
  PellixFrameDecoder decoder;
  std::vector<PellixMessage> all;
  for (std::size_t offset = 0; offset < stream.size(); offset += 1000) {
    // The last piece is shorter, 412 bytes here. The first push returns the ok and leaves 995
    // bytes of the large frame buffered.
    auto got = decoder.push(std::span(stream).subspan(offset, std::min<std::size_t>(1000, stream.size() - offset)));
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], big);
}
