// The frame decoder's memory follows what is in flight: a large frame that arrives in pieces
// costs about its own length while it arrives and nothing once it is decoded.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "PellixProtocol/Framing.h"

using namespace PellixProtocol;

namespace {

// An ok message padded to `length` bytes (the padding is ignored as a newer peer's fields),
// framed.
std::vector<std::uint8_t> paddedOk(std::uint32_t length) {
  std::vector<std::uint8_t> framed(PellixFraming::headerLength + length, 0);
  framed[0] = static_cast<std::uint8_t>(length >> 24);
  framed[1] = static_cast<std::uint8_t>(length >> 16);
  framed[2] = static_cast<std::uint8_t>(length >> 8);
  framed[3] = static_cast<std::uint8_t>(length);
  framed[4] = 0x86;
  return framed;
}

}  // namespace

TEST(FrameDecoderMemory, ALargeFrameInPiecesCostsItsLengthAndIsGivenBackOnceDecoded) {
  struct Case {
    std::uint32_t length;
    std::size_t chunk;
  };
  for (const Case& c : {Case{PellixFrameDecoder::maxFrameLength, 65536}, Case{3'000'000, 4096}, Case{300'000, 65536}}) {
    SCOPED_TRACE(c.length);
    PellixFrameDecoder decoder;
    auto stream = paddedOk(c.length);
    // A small message after it, split across the last read.
    PellixFraming::appendFrame(PellixMessage::Start{}, stream);
    std::size_t peak = 0;
    std::vector<PellixMessage> decoded;
    for (std::size_t at = 0; at < stream.size(); at += c.chunk) {
      const std::size_t size = std::min(c.chunk, stream.size() - at);
      decoder.push(std::span<const std::uint8_t>(stream.data() + at, size), decoded);
      peak = std::max(peak, decoder.bufferCapacity());
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0], PellixMessage(PellixMessage::Ok{}));
    EXPECT_EQ(decoded[1], PellixMessage(PellixMessage::Start{}));
    EXPECT_LE(peak, PellixFraming::headerLength + c.length + c.chunk);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
    EXPECT_LE(decoder.bufferCapacity(), PellixFrameDecoder::retainedCapacity);
  }
}

TEST(FrameDecoderMemory, ASmallFrameLeftAfterALargeOneIsKeptWhileTheMemoryGoesBack) {
  PellixFrameDecoder decoder;
  auto stream = paddedOk(2'000'000);
  const auto next = PellixFraming::frame(PellixMessage::Stop{});
  // The large frame and the first half of the next one arrive, then the rest.
  std::vector<PellixMessage> decoded;
  decoder.push(std::span<const std::uint8_t>(stream.data(), 1000), decoded);
  stream.insert(stream.end(), next.begin(), next.begin() + 3);
  decoder.push(std::span<const std::uint8_t>(stream.data() + 1000, stream.size() - 1000), decoded);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoder.bufferedBytes(), 3u);
  EXPECT_LE(decoder.bufferCapacity(), PellixFrameDecoder::retainedCapacity);
  decoder.push(std::span<const std::uint8_t>(next.data() + 3, next.size() - 3), decoded);
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[1], PellixMessage(PellixMessage::Stop{}));
}
