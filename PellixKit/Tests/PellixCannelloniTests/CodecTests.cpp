/*
 * Pins the exact bytes of the Cannelloni CAN format as `CannelloniCodec` writes and reads them,
 * for single frames and whole datagrams, and checks how `CannelloniStreamDecoder` cuts frames out
 * of a byte stream. Encoding tests compare frames with handwritten bytes, and decoding tests go
 * the other way, so an error made alike in both directions can't hide behind the round trip.
 * Datagrams carry a five-byte header with a frame count, while the stream is bare frames back to
 * back. In the stream tests a decoder is fed with `append` and then emptied with repeated `next`
 * calls, and it keeps the unfinished tail between the two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PellixCannelloni/CannelloniCodec.h"

namespace {

using CANCore::CANEvent;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using PellixCannelloni::CannelloniCodec;
using PellixCannelloni::CannelloniDecodeError;
using PellixCannelloni::CannelloniStreamDecoder;
using Bytes = std::vector<std::uint8_t>;

// Sets only the identifier, extended flag and data; tests that need a remote or FD frame change
// the returned copy. The data length isn't checked here.
CANFrame classic(std::uint32_t id, Bytes data, bool extended = false) {
  CANFrame frame;
  frame.id = id;
  frame.isExtended = extended;
  frame.data.assign(data.begin(), data.end());
  return frame;
}

CANFrame eightBytes(std::uint32_t id) { return classic(id, {1, 2, 3, 4, 5, 6, 7, 8}); }

// `ADD_FAILURE` is used because gtest's fatal macros can't return from a function with a result.
// The value returned after it is only a filler: a case that expects `truncated` would match it,
// yet the test still fails through the recorded failure.
CannelloniDecodeError decodeErrorOf(const Bytes& bytes) {
  try {
    std::size_t position = 0;
    CannelloniCodec::decodeFrame(bytes, position);
  } catch (const CannelloniDecodeError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return CannelloniDecodeError::truncated();
}

CannelloniDecodeError datagramErrorOf(const Bytes& bytes) {
  try {
    CannelloniCodec::decodeDatagram(bytes);
  } catch (const CannelloniDecodeError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return CannelloniDecodeError::truncated();
}

TEST(CannelloniCodecEncode, ByteExamples) {
  struct Case {
    const char* name;
    CANFrame frame;
    Bytes bytes;
  };
  // The first four bytes are the identifier, high byte first, with flags in the top bits: 0x80
  // marks extended, so 0x1ABCDEF0 goes out as 9A BC DE F0, and 0x40 marks remote.
  CANFrame remote = classic(0x7FF, {});
  remote.isRemote = true;
  CANFrame fdRemote = classic(0x123, {});
  fdRemote.isFD = true;
  fdRemote.isRemote = true;
  // These three bytes must not reach the wire. A remote frame is sent with length 0 and without
  // the FD length bit or flags byte.
  fdRemote.data.assign(Bytes{1, 2, 3});
  CANFrame fd9;
  fd9.id = 0x10;
  fd9.isFD = true;
  fd9.bitrateSwitch = true;
  // Nine is not a CAN FD length, so the frame grows to 12 with zeros. The length byte is then 0x80
  // | 12 = 0x8C, and an extra flags byte follows it: 0x05 here with bitrate switch, 0x06 below
  // with the error state indicator.
  fd9.data.assign(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  CANFrame fdEsi = classic(0x10, {0xAA});
  fdEsi.isFD = true;
  fdEsi.errorStateIndicator = true;
  std::vector<Case> cases = {
      {"standard", classic(0x123, {1, 2, 3}), {0x00, 0x00, 0x01, 0x23, 0x03, 0x01, 0x02, 0x03}},
      {"extended", classic(0x1ABCDEF0, {}, true), {0x9A, 0xBC, 0xDE, 0xF0, 0x00}},
      {"remote", remote, {0x40, 0x00, 0x07, 0xFF, 0x00}},
      {"fd remote like classic remote", fdRemote, {0x40, 0x00, 0x01, 0x23, 0x00}},
      {"fd 9 bytes padded to 12",
       fd9,
       {0x00, 0x00, 0x00, 0x10, 0x8C, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}},
      {"fd error state indicator", fdEsi, {0x00, 0x00, 0x00, 0x10, 0x81, 0x06, 0xAA}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CannelloniCodec::encodeFrame(c.frame), c.bytes) << c.name;
  }
}

TEST(CannelloniCodecEncode, IdentifierIsMaskedOnTheWireAndDataCut) {
  // The channel refuses such identifiers before they reach the codec; the codec itself masks.
  EXPECT_EQ(CannelloniCodec::encodeFrame(classic(0x800, {})), (Bytes{0, 0, 0, 0, 0}));
  CANFrame fd70;
  fd70.isFD = true;
  // CANFrame keeps at most 64 bytes: every byte sent is one of the first 64.
  Bytes seventy(70);
  for (std::size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<std::uint8_t>(i);
  fd70.data.assign(seventy.begin(), seventy.end());
  auto encoded = CannelloniCodec::encodeFrame(fd70);
  ASSERT_EQ(encoded.size(), 6u + 64u);
  EXPECT_EQ(encoded[4], 0x80 | 64);
  EXPECT_EQ(encoded.back(), 63);

  CANFrame classic10 = classic(1, {});
  classic10.data.assign(Bytes{0, 1, 2, 3, 4, 5, 6, 7});
  // Ten bytes in a frame not marked FD are cut to 8 when encoded: 4 identifier bytes + 1 length
  // byte + 8 data bytes = 13.
  classic10.data.push_back(8);
  classic10.data.push_back(9);
  encoded = CannelloniCodec::encodeFrame(classic10);
  EXPECT_EQ(encoded.size(), 13u);
  EXPECT_EQ(encoded[4], 8);
}

TEST(CannelloniCodecEncode, FdPadding) {
  struct Case {
    std::size_t in;
    std::size_t out;
  };
  // Each size rises to the next valid FD length, and valid ones stay as they are. 65 is beyond the
  // largest length, 64, and comes back unpadded and uncut, so cutting is not this function's job.
  for (auto c : std::vector<Case>{{0, 0}, {8, 8}, {9, 12}, {12, 12}, {13, 16}, {33, 48}, {49, 64}, {64, 64}, {65, 65}}) {
    Bytes data(c.in, 0xEE);
    auto padded = CannelloniCodec::fdPadded(data);
    ASSERT_EQ(padded.size(), c.out) << c.in;
    for (std::size_t i = c.in; i < c.out; ++i) EXPECT_EQ(padded[i], 0) << c.in;
  }
}

TEST(CannelloniCodecEncode, PackingToALimit) {
  std::vector<CANFrame> frames(5, eightBytes(1));
  // Each frame takes 13 bytes. A limit too small for even one still yields one, so a caller
  // looping over the remaining frames always moves forward. The limit is inclusive: 26 admits
  // exactly two.
  auto one = CannelloniCodec::encodeFrames(frames, 3);
  EXPECT_EQ(one.frameCount, 1u);
  EXPECT_EQ(one.bytes.size(), 13u);
  auto two = CannelloniCodec::encodeFrames(frames, 26);
  EXPECT_EQ(two.frameCount, 2u);
  EXPECT_EQ(two.bytes.size(), 26u);
  EXPECT_EQ(CannelloniCodec::encodeFrames({}, 100).frameCount, 0u);
  EXPECT_TRUE(CannelloniCodec::encodeFrames({}, 100).bytes.empty());
}

TEST(CannelloniCodecEncode, DatagramHeaderAndLimit) {
  std::vector<CANFrame> frames(300, eightBytes(0x55));
  auto datagram = CannelloniCodec::encodeDatagram(frames, 7, CannelloniCodec::maxDatagramSize);
  // The limit covers the header too: 5 + 112 * 13 = 1461, and a 113th frame would make 1474. The
  // header reads version 2, op code 0, sequence number 7, then the count as two bytes, high byte
  // first.
  EXPECT_EQ(datagram.frameCount, 112u);
  EXPECT_EQ(datagram.bytes.size(), 1461u);
  EXPECT_EQ(Bytes(datagram.bytes.begin(), datagram.bytes.begin() + 5), (Bytes{2, 0, 7, 0, 112}));

  // A limit of 5 or less still takes the first frame.
  auto tiny = CannelloniCodec::encodeDatagram(frames, 0, 5);
  EXPECT_EQ(tiny.frameCount, 1u);
  EXPECT_EQ(tiny.bytes.size(), 18u);

  // Without a limit argument the result is the plain bytes, with no frame count beside them,
  // because every frame is included or the call throws.
  auto all = CannelloniCodec::encodeDatagram(std::vector<CANFrame>(2, classic(1, {9})), 255);
  EXPECT_EQ(all, (Bytes{2, 0, 255, 0, 2, 0, 0, 0, 1, 1, 9, 0, 0, 0, 1, 1, 9}));
  EXPECT_EQ(CannelloniCodec::encodeDatagram({}, 1), (Bytes{2, 0, 1, 0, 0}));
}

TEST(CannelloniCodecEncode, UnlimitedDatagramRefusesMoreFramesThanTheCountHolds) {
  // The count field has 16 bits, so 65535 frames is the most a datagram can state. One more must
  // throw rather than wrap to a count of 0; dropping one frame then tests the boundary itself, FF
  // FF.
  std::vector<CANFrame> frames(65536, classic(1, {}));
  EXPECT_THROW(CannelloniCodec::encodeDatagram(frames, 0), std::length_error);
  frames.pop_back();
  auto datagram = CannelloniCodec::encodeDatagram(frames, 0);
  EXPECT_EQ(datagram[3], 0xFF);
  EXPECT_EQ(datagram[4], 0xFF);
}

TEST(CannelloniCodecDecode, Frames) {
  std::size_t position = 0;
  // The length byte says 5 but no data follows. For a remote frame the decoder takes no data and
  // stops after the length byte, otherwise this would be reported as truncated.
  Bytes remote{0x40, 0x00, 0x07, 0xFF, 0x05};
  auto event = CannelloniCodec::decodeFrame(remote, position);
  EXPECT_EQ(position, 5u);
  CANFrame expected = classic(0x7FF, {});
  expected.isRemote = true;
  EXPECT_EQ(std::get<CANFrame>(event), expected);

  position = 0;
  Bytes extended{0x9A, 0xBC, 0xDE, 0xF0, 0x02, 0xAA, 0xBB};
  EXPECT_EQ(std::get<CANFrame>(CannelloniCodec::decodeFrame(extended, position)),
            classic(0x1ABCDEF0, {0xAA, 0xBB}, true));
  EXPECT_EQ(position, 7u);

  position = 0;
  Bytes fd{0x00, 0x00, 0x01, 0x23, 0x8C, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0};
  auto fdFrame = std::get<CANFrame>(CannelloniCodec::decodeFrame(fd, position));
  EXPECT_EQ(position, fd.size());
  EXPECT_TRUE(fdFrame.isFD);
  EXPECT_TRUE(fdFrame.bitrateSwitch);
  EXPECT_TRUE(fdFrame.errorStateIndicator);
  // The receiver can't tell padding from data, so a frame sent with 9 bytes comes back with 12.
  EXPECT_EQ(fdFrame.data.size(), 12u);

  position = 0;
  // 0x8F is the FD bit plus length 15, which is not an FD length. It is accepted because a remote
  // frame carries no data, but the flags byte must still be consumed, giving position 6, or the
  // next frame would be read one byte off.
  Bytes fdRemote{0x40, 0x00, 0x01, 0x23, 0x8F, 0x04};
  auto fdRemoteFrame = std::get<CANFrame>(CannelloniCodec::decodeFrame(fdRemote, position));
  EXPECT_EQ(position, 6u);
  EXPECT_TRUE(fdRemoteFrame.isRemote);
  EXPECT_TRUE(fdRemoteFrame.data.empty());

  // A classic frame ignores the FD flag bits; a standard frame keeps 11 bits.
  position = 0;
  Bytes standard{0x1F, 0xFF, 0xFF, 0xFF, 0x00};
  EXPECT_EQ(std::get<CANFrame>(CannelloniCodec::decodeFrame(standard, position)).id, 0x7FFu);
}

TEST(CannelloniCodecDecode, ErrorsAndTheirTexts) {
  struct Case {
    const char* name;
    Bytes bytes;
    CannelloniDecodeError error;
    const char* text;
  };
  // The two length cases also have no data behind them, yet expect `invalid`: the length is judged
  // before the data is looked for. Otherwise a stream reader would wait for bytes of a frame that
  // can never be valid.
  std::vector<Case> cases = {
      {"short", {0, 0, 0, 1}, CannelloniDecodeError::truncated(), "truncated"},
      {"fd flags missing", {0, 0, 0, 1, 0x81}, CannelloniDecodeError::truncated(), "truncated"},
      {"data incomplete", {0, 0, 0, 1, 3, 1, 2}, CannelloniDecodeError::truncated(), "truncated"},
      {"fd length 9", {0, 0, 0, 1, 0x89, 0x04}, CannelloniDecodeError::invalid("9 is not a CAN FD length"),
       "invalid: 9 is not a CAN FD length"},
      {"classic length 9", {0, 0, 0, 1, 0x09}, CannelloniDecodeError::invalid("classic frame length 9 > 8"),
       "invalid: classic frame length 9 > 8"},
  };
  for (const auto& c : cases) {
    auto error = decodeErrorOf(c.bytes);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(error.description(), c.text) << c.name;
    EXPECT_STREQ(error.what(), c.text) << c.name;
  }
}

TEST(CannelloniCodecDecode, ErrorFrames) {
  struct Case {
    const char* name;
    Bytes bytes;
    CANStatusEvent expected;
  };
  CANStatusEvent passive;
  passive.kind = CANStatusEvent::Kind::error;
  passive.busState = CANCore::CANBusState::passive;
  passive.txErrors = 144;
  passive.rxErrors = 5;
  CANStatusEvent busOff;
  busOff.kind = CANStatusEvent::Kind::error;
  busOff.busState = CANCore::CANBusState::busOff;
  CANStatusEvent counters;
  counters.kind = CANStatusEvent::Kind::error;
  counters.txErrors = 0x77;
  counters.rxErrors = 0;
  CANStatusEvent overrun;
  overrun.kind = CANStatusEvent::Kind::error;
  overrun.receiveOverrun = true;
  overrun.busState = CANCore::CANBusState::warning;
  overrun.txErrors = 0;
  overrun.rxErrors = 0;
  // 0x20 in the first byte marks an error frame, decoded to a status event. The low identifier
  // bits say which details apply, and the error counters sit in data bytes 6 (transmit) and 7
  // (receive): 0x90 gives 144 and 0x05 gives 5. With 7 data bytes the receive counter is missing
  // and reads as 0.
  std::vector<Case> cases = {
      {"controller passive", {0x20, 0, 0, 0x04, 8, 0, 0x20, 0, 0, 0, 0, 0x90, 0x05}, passive},
      {"bus off", {0x20, 0, 0, 0x40, 0}, busOff},
      {"counters only", {0x20, 0, 0x02, 0x00, 7, 0, 0, 0, 0, 0, 0, 0x77}, counters},
      {"overflow and warning", {0x20, 0, 0, 0x04, 2, 0, 0x05}, overrun},
  };
  for (const auto& c : cases) {
    std::size_t position = 0;
    auto event = CannelloniCodec::decodeFrame(c.bytes, position);
    // Must be fatal, since `std::get` on the wrong alternative would throw.
    ASSERT_TRUE(std::holds_alternative<CANStatusEvent>(event)) << c.name;
    EXPECT_EQ(std::get<CANStatusEvent>(event), c.expected) << c.name;
    EXPECT_EQ(position, c.bytes.size()) << c.name;
  }
}

TEST(CannelloniCodecDecode, Datagrams) {
  Bytes good{2, 0, 9, 0, 2, 0, 0, 0, 1, 1, 0xAA, 0, 0, 0, 2, 0, 0xFF, 0xFF};  // trailing bytes ignored
  auto events = CannelloniCodec::decodeDatagram(good);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<CANFrame>(events[0]), classic(1, {0xAA}));
  EXPECT_EQ(std::get<CANFrame>(events[1]), classic(2, {}));
  EXPECT_TRUE(CannelloniCodec::decodeDatagram(Bytes{2, 0, 0, 0, 0}).empty());

  struct Case {
    const char* name;
    Bytes bytes;
    CannelloniDecodeError error;
  };
  // The header's count rules, not the number of bytes: too few frames is an error, though extra
  // bytes are not. One bad frame fails the whole datagram, so the good frame before it isn't
  // delivered either.
  std::vector<Case> cases = {
      {"4 bytes", {2, 0, 0, 0}, CannelloniDecodeError::truncated()},
      {"version 1", {1, 0, 0, 0, 0}, CannelloniDecodeError::invalid("frame version 1 != 2")},
      {"op code 1", {2, 1, 0, 0, 0}, CannelloniDecodeError::invalid("op_code 1 is not DATA")},
      {"count 3 with two frames", {2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 2, 0}, CannelloniDecodeError::truncated()},
      {"bad second frame", {2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 2, 9},
       CannelloniDecodeError::invalid("classic frame length 9 > 8")},
  };
  for (const auto& c : cases) EXPECT_EQ(datagramErrorOf(c.bytes), c.error) << c.name;
  EXPECT_EQ(datagramErrorOf({1, 0, 0, 0, 0}).description(), "invalid: frame version 1 != 2");
  EXPECT_EQ(datagramErrorOf({2, 1, 0, 0, 0}).description(), "invalid: op_code 1 is not DATA");
}

TEST(CannelloniCodecDecode, RoundTrip) {
  std::vector<CANFrame> frames;
  frames.push_back(classic(0x123, {1, 2, 3}));
  frames.push_back(classic(0x1FFFFFFF, {9, 8, 7, 6, 5, 4, 3, 2}, true));
  CANFrame fd = classic(0x42, {});
  fd.isFD = true;
  fd.bitrateSwitch = true;
  // 64 is a valid FD length, so no padding is added and the decoded frame can equal the original.
  // A 9-byte payload would fail this comparison.
  fd.data.assign(Bytes(64, 0x5A));
  frames.push_back(fd);
  auto events = CannelloniCodec::decodeDatagram(CannelloniCodec::encodeDatagram(frames, 0));
  ASSERT_EQ(events.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(std::get<CANFrame>(events[i]), frames[i]) << i;
}

// A classic, a remote and an FD frame of 8, 5 and 18 bytes, 31 in all, so that splits fall inside
// every kind of header and payload.
Bytes streamOfThree() {
  Bytes stream;
  for (const auto& bytes : {Bytes{0, 0, 1, 0x23, 3, 1, 2, 3}, Bytes{0x40, 0, 7, 0xFF, 0},
                            Bytes{0, 0, 0, 0x10, 0x8C, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}}) {
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  return stream;
}

// Stops at the first empty result, which means the rest is not yet a whole frame. An invalid frame
// throws out of here, and the events gathered so far are lost.
std::vector<CANEvent> drain(CannelloniStreamDecoder& decoder) {
  std::vector<CANEvent> events;
  while (auto event = decoder.next()) events.push_back(*event);
  return events;
}

TEST(CannelloniStreamDecoder, EverySplitPointGivesTheSameFrames) {
  auto stream = streamOfThree();
  CannelloniStreamDecoder whole;
  whole.append(stream);
  auto expected = drain(whole);
  ASSERT_EQ(expected.size(), 3u);
  // Tries every way to cut the stream into three chunks. Both bounds include the ends and the cuts
  // may coincide, so empty chunks are covered as well.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    for (std::size_t split2 = split; split2 <= stream.size(); ++split2) {
      CannelloniStreamDecoder decoder;
      std::vector<CANEvent> events;
      decoder.append(std::span(stream).first(split));
      for (auto& e : drain(decoder)) events.push_back(e);
      // After draining, only a part of one frame may remain; a larger buffer would mean that
      // consumed bytes are being kept.
      EXPECT_LE(decoder.buffer().size(), CannelloniCodec::maxFrameSize);
      decoder.append(std::span(stream).subspan(split, split2 - split));
      for (auto& e : drain(decoder)) events.push_back(e);
      decoder.append(std::span(stream).subspan(split2));
      for (auto& e : drain(decoder)) events.push_back(e);
      EXPECT_EQ(events, expected) << split << "/" << split2;
      EXPECT_TRUE(decoder.buffer().empty());
    }
  }
}

TEST(CannelloniStreamDecoder, OneByteAtATime) {
  Bytes frame{0, 0, 1, 0x23, 3, 1, 2, 3};
  CannelloniStreamDecoder decoder;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
    decoder.append(std::span(frame).subspan(i, 1));
    EXPECT_FALSE(decoder.next().has_value()) << i;
  }
  decoder.append(std::span(frame).last(1));
  auto event = decoder.next();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<CANFrame>(*event), classic(0x123, {1, 2, 3}));
  EXPECT_FALSE(decoder.next().has_value());
}

TEST(CannelloniStreamDecoder, AnInvalidFrameThrowsAndKeepsTheBuffer) {
  // A valid 5-byte frame, then 6 bytes that claim a classic length of 9. The first is delivered
  // and removed; the failing one stays whole in the buffer.
  Bytes bytes{0, 0, 0, 1, 0, 0, 0, 0, 2, 9, 1};
  CannelloniStreamDecoder decoder;
  decoder.append(bytes);
  ASSERT_TRUE(decoder.next().has_value());
  try {
    decoder.next();
    FAIL() << "no error";
  } catch (const CannelloniDecodeError& error) {
    EXPECT_EQ(error, CannelloniDecodeError::invalid("classic frame length 9 > 8"));
  }
  EXPECT_EQ(decoder.buffer().size(), 6u);
}

TEST(CannelloniStreamDecoder, ManyFramesInOneLargeChunk) {
  // A 64 KiB read holds thousands of frames; all come out, in order.
  Bytes bytes;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // The mask keeps identifiers within 11 bits, so they repeat after 2048 frames. The data byte
    // is the low byte of the index: the last frame holds 4999 - 19 * 256 = 135.
    auto frame = CannelloniCodec::encodeFrame(classic(i & 0x7FF, {static_cast<std::uint8_t>(i)}));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  CannelloniStreamDecoder decoder;
  decoder.append(bytes);
  auto events = drain(decoder);
  ASSERT_EQ(events.size(), 5000u);
  EXPECT_EQ(std::get<CANFrame>(events[4999]).data[0], static_cast<std::uint8_t>(4999));
}

}  // namespace
