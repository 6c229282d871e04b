// The frame decoder's memory follows what is in flight: a large frame that arrives in pieces
// costs about its own length while it arrives and nothing once it is decoded.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <span>
#include <thread>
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

// This process's resident memory, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0;
  std::size_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

TEST(FrameDecoderMemory, ALargeBuffersMemoryGoesBackToTheSystemWhenTheDecoderFreesIt) {
  // A general-purpose allocator keeps large blocks once it has seen a few freed (raising its
  // mapping threshold, or holding them for reuse): a decoder that grew for a large frame would
  // then leave its client's megabytes resident after it is gone. Several rounds, so that a
  // threshold raised by the first cannot hide the fault in the next ones.
  constexpr std::size_t kReceived = 12u * 1024u * 1024u;
  constexpr std::size_t kChunk = 64u * 1024u;
  constexpr std::size_t kSlack = 4u * 1024u * 1024u;
  const std::uint32_t length = PellixFrameDecoder::maxFrameLength;
  const std::vector<std::uint8_t> header{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0x86};
  std::vector<std::uint8_t> chunk(kChunk, 0x5A);
  std::vector<PellixMessage> decoded;
  decoded.reserve(1);
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    // On a thread of its own, as a connection's reader: such a thread allocates from an arena of
    // its own, which keeps what is freed more readily than the main one. Measured on that thread,
    // so that what starting and ending a thread costs is left out.
    std::size_t capacity = 0;
    std::size_t before = 0;
    std::size_t whileHeld = 0;
    std::size_t after = 0;
    std::thread reader([&] {
      before = residentBytes();
      {
        PellixFrameDecoder decoder;
        decoder.push(header, decoded);
        for (std::size_t received = 0; received < kReceived; received += kChunk) decoder.push(chunk, decoded);
        capacity = decoder.bufferCapacity();
        whileHeld = residentBytes();
      }
      after = residentBytes();
    });
    reader.join();
    ASSERT_GE(capacity, kReceived);
    EXPECT_GE(whileHeld, before + kReceived - kSlack);  // the frame's bytes were resident
    EXPECT_LE(after, before + kSlack) << "the decoder's buffer stayed resident after it was freed";
    EXPECT_TRUE(decoded.empty());
  }
}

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
