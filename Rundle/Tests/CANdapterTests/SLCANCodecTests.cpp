/*
 * Checks the text protocol of the CANdapter without a device: rate presets, command bytes, the
 * frame encoder and the stream decoder. The encoder turns one frame into one line ending in a
 * carriage return. The decoder takes arbitrary chunks and keeps a partial line and the last time
 * stamp between calls, so tests that share one decoder depend on the order of their calls. Tables
 * cover single lines, separate tests cover the state carried between lines, and a round trip joins
 * both directions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CANdapter/Protocol/SLCANCodec.h"
#include "CANdapter/Protocol/SLCANProtocol.h"
#include "FakeSerialTransport.h"
#include "TestSupport/ExitWhileInUse.h"

namespace {

using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANdapter::SLCANDecoder;
using CANdapter::SLCANEncoder;
using CANdapter::SLCANProtocol;
using Bytes = std::vector<std::uint8_t>;

using SerialTesting::bytesOf;

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fixed false arguments leave remote and FD unset, so a frame from here is a plain data frame.
CANFrame frame(std::uint32_t id, bool extended, CANCore::CANPayload data, std::optional<std::uint64_t> timestamp = {}) {
  return CANFrame(id, extended, false, false, false, false, data, timestamp);
}

// Extracts the frames from decoder output and reports a failure for other events. The expectation
// does not end the function, so the null check is still needed before the pointer is used.
std::vector<CANFrame> framesOf(const std::vector<CANEvent>& events) {
  std::vector<CANFrame> frames;
  for (const auto& event : events) {
    const auto* f = std::get_if<CANFrame>(&event);
    EXPECT_NE(f, nullptr) << "the decoder produced a status event";
    if (f) frames.push_back(*f);
  }
  return frames;
}

// The decoder is passed by reference because its buffered bytes and time stamp state must carry
// over to the next call.
std::vector<CANFrame> decodeAll(SLCANDecoder& decoder, std::string_view stream) {
  return framesOf(decoder.decode(bytesOf(stream)));
}

// --- bit-rate presets and commands -------------------------------------------------------------

TEST(SLCANProtocol, PresetCodesByExactNominalRate) {
  const std::vector<std::pair<std::int64_t, int>> table{{10000, 0},  {20000, 1},  {50000, 2},
                                                        {100000, 3}, {125000, 4}, {250000, 5},
                                                        {500000, 6}, {800000, 7}, {1000000, 8}};
  for (const auto& [rate, code] : table) {
    EXPECT_EQ(CANdapter::candapterBitrateCode(CANBitrate{rate}), std::optional<std::uint8_t>(code)) << rate;
    const auto command = SLCANProtocol::bitrateCommand(static_cast<std::uint8_t>(code));
    EXPECT_EQ(textOf(Bytes(command.begin(), command.end())), "S" + std::to_string(code) + "\r");
  }
  // Sample points are not consulted.
  EXPECT_EQ(CANdapter::candapterBitrateCode(CANBitrate(500000, std::nullopt, 0.75)), std::optional<std::uint8_t>(6));
  // Near misses get no code: 500001 is refused rather than rounded to 500000. The FD rates have no
  // preset either.
  for (const CANBitrate& rate : {CANBitrate::kbps95, CANBitrate::kbps83, CANBitrate::kbps47, CANBitrate::kbps33,
                                 CANBitrate::kbps5, CANBitrate{500001}, CANBitrate::fd500k2M, CANBitrate::fd1M4M}) {
    EXPECT_EQ(CANdapter::candapterBitrateCode(rate), std::nullopt) << rate.description();
  }
}

TEST(SLCANProtocol, CommandsAndIdentity) {
  // These are the ASCII bytes of C, A1 and O, each ended by a carriage return, 0x0D.
  EXPECT_EQ(Bytes(SLCANProtocol::closeCommand.begin(), SLCANProtocol::closeCommand.end()), (Bytes{0x43, 0x0D}));
  EXPECT_EQ(Bytes(SLCANProtocol::a1Command.begin(), SLCANProtocol::a1Command.end()), (Bytes{0x41, 0x31, 0x0D}));
  EXPECT_EQ(Bytes(SLCANProtocol::openCommand.begin(), SLCANProtocol::openCommand.end()), (Bytes{0x4F, 0x0D}));
  EXPECT_EQ(SLCANProtocol::vendorID, 0x0403);
  EXPECT_EQ(SLCANProtocol::productIDs(), (std::set<std::uint16_t>{0x6015, 0x9F80}));
}

// --- encoder -----------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  CANFrame frame;
  std::string line;
};

class SLCANEncode : public testing::TestWithParam<EncodeCase> {};

// A line is T with three identifier digits or X with eight, then one length digit and two
// upper-case hex digits for each data byte, ended by a carriage return.
TEST_P(SLCANEncode, WritesTheFrameLine) { EXPECT_EQ(textOf(SLCANEncoder::encode(GetParam().frame)), GetParam().line); }

// Short identifiers are padded to full width, as the decoder finds the length digit by position:
// 0x1ABCDEF becomes 01ABCDEF, then length 1 and data 01.
INSTANTIATE_TEST_SUITE_P(
    Table, SLCANEncode,
    testing::Values(EncodeCase{"standard", frame(0x123, false, {0x11, 0x22}), "T12321122\r"},
                    EncodeCase{"extended_empty", frame(0x18DAF110, true, {}), "X18DAF1100\r"},
                    EncodeCase{"extended_leading_zeros", frame(0x1ABCDEF, true, {0x01}), "X01ABCDEF101\r"},
                    EncodeCase{"standard_highest", frame(0x7FF, false, {}), "T7FF0\r"},
                    EncodeCase{"standard_zero_full", frame(0x000, false, {0xAB, 0xcd, 0, 1, 2, 3, 0xFE, 0xFF}),
                               "T0008ABCD00010203FEFF\r"},
                    EncodeCase{"extended_highest", frame(0x1FFFFFFF, true, {0x7E}), "X1FFFFFFF17E\r"}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that the encoder must refuse, with the error of the first check it fails.
struct EncodeFailure {
  const char* name;
  CANFrame frame;
  CANError error;
};

class SLCANEncodeRefusal : public testing::TestWithParam<EncodeFailure> {};

TEST_P(SLCANEncodeRefusal, ThrowsTheFirstFailingCheck) {
  try {
    SLCANEncoder::encode(GetParam().frame);
    // Reached only if no exception was thrown; without it the test would pass when the encoder
    // accepts the frame.
    ADD_FAILURE() << "encoded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), GetParam().error);
  }
}

// Sets the payload size after construction, which gives the encoder a nine-byte frame to refuse.
// The frame is taken by value, so the caller's copy stays as it was.
CANFrame withLength(CANFrame f, std::size_t n) {
  f.data.resize(n);
  return f;
}

CANFrame remote(std::uint32_t id) { return CANFrame(id, false, true); }

// Rows with several faults fix the order of the checks: FD, then remote, then payload length, then
// identifier. The nine-byte frame with identifier 0x800 therefore reports its length.
INSTANTIATE_TEST_SUITE_P(
    Table, SLCANEncodeRefusal,
    testing::Values(
        EncodeFailure{"fd", CANFrame(0x1, false, false, true), CANError::notSupported("CANdapter cannot transmit CAN FD frames")},
        EncodeFailure{"fd_remote", CANFrame(0x1, false, true, true),
                      CANError::notSupported("CANdapter cannot transmit CAN FD frames")},
        EncodeFailure{"remote", remote(0x123), CANError::notSupported("CANdapter cannot transmit remote (RTR) frames")},
        // A remote frame fails with its own text before the length and identifier are looked at.
        EncodeFailure{"remote_bad_id_long", withLength(remote(0x900), 9),
                      CANError::notSupported("CANdapter cannot transmit remote (RTR) frames")},
        EncodeFailure{"nine_bytes_before_id", withLength(frame(0x800, false, {}), 9),
                      CANError::invalidFrame("payload exceeds 8 bytes")},
        EncodeFailure{"standard_800", frame(0x800, false, {}), CANError::invalidFrame("id out of range")},
        EncodeFailure{"extended_too_big", frame(0x20000000, true, {}), CANError::invalidFrame("id out of range")}),
    [](const auto& info) { return std::string(info.param.name); });

// --- decoder -----------------------------------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string stream;
  std::vector<CANFrame> frames;
};

class SLCANDecodeLine : public testing::TestWithParam<DecodeCase> {};

// The decoder is new for each row, so no partial line or time stamp leaks from one case into the
// next.
TEST_P(SLCANDecodeLine, YieldsTheFramesOfWellFormedLinesOnly) {
  SLCANDecoder decoder;
  EXPECT_EQ(decodeAll(decoder, GetParam().stream), GetParam().frames);
}

// A damaged identifier, length or data field drops the line, while a damaged time stamp drops only
// the stamp. T123000FF reads as identifier 123, length 0 and stamp 00FF, which is 255 ms or 255000
// microseconds; with just 00F the frame is kept without a stamp. Bell and 0x06 bytes vanish even
// inside a line, but a line feed stays and spoils the line it begins.
INSTANTIATE_TEST_SUITE_P(
    Table, SLCANDecodeLine,
    testing::Values(
        DecodeCase{"lower_t_no_timestamp", "t1232AABB\r", {frame(0x123, false, {0xAA, 0xBB})}},
        DecodeCase{"lower_x_empty", "x01ABCDEF0\r", {frame(0x1ABCDEF, true, {})}},
        DecodeCase{"upper_with_timestamp", "T123000FF\r", {frame(0x123, false, {}, 255000)}},
        DecodeCase{"lower_hex_digits", "t7fe1ab00ff\r", {frame(0x7FE, false, {0xAB}, 255000)}},
        DecodeCase{"standard_beyond_7ff_kept", "TFFF0\r", {frame(0xFFF, false, {})}},
        DecodeCase{"timestamp_three_digits", "T123000F\r", {frame(0x123, false, {})}},
        DecodeCase{"timestamp_bad_digit", "T123000FG\r", {frame(0x123, false, {})}},
        DecodeCase{"after_timestamp_ignored", "T123100FFFFzz\r", {frame(0x123, false, {0x00}, 65535000)}},
        DecodeCase{"length_nine", "T1239\r", {}},
        DecodeCase{"data_short", "T1232AA\r", {}},
        DecodeCase{"bad_id_digit", "T12G0\r", {}},
        DecodeCase{"bad_data_digit", "T1231GA\r", {}},
        DecodeCase{"no_length", "T123\r", {}},
        DecodeCase{"extended_short", "X1234567\r", {}},
        DecodeCase{"remote_line", "r1230\r", {}},
        DecodeCase{"command_answer", "z\r", {}},
        DecodeCase{"empty_line", "\r", {}},
        DecodeCase{"line_feed_starts_next_line", "\nT1230\r", {}},
        DecodeCase{"bell_and_ack_removed", "T1\a2\x06" "31\a" "AB\r", {frame(0x123, false, {0xAB})}},
        DecodeCase{"two_lines_and_noise", "\a\rT0010\r\x06x000000012FFEE\r",
                   {frame(0x001, false, {}), frame(0x1, true, {0xFF, 0xEE})}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SLCANDecoder, ALineSplitAcrossReadsCompletesLater) {
  SLCANDecoder decoder;
  EXPECT_TRUE(decodeAll(decoder, "T12").empty());
  // T, 1 and 2 are held back until a carriage return arrives.
  EXPECT_EQ(decoder.bufferedBytes(), 3u);
  EXPECT_TRUE(decodeAll(decoder, "32AA").empty());
  // One chunk can finish a line and begin another: T4 stays buffered and becomes T4560 in the next
  // call.
  EXPECT_EQ(decodeAll(decoder, "BB\rT4"), (std::vector<CANFrame>{frame(0x123, false, {0xAA, 0xBB})}));
  EXPECT_EQ(decodeAll(decoder, "560\r"), (std::vector<CANFrame>{frame(0x456, false, {})}));
}

TEST(SLCANDecoder, TimeStampsExtendAcrossTheSixtySecondCycle) {
  struct Step {
    const char* stamp;
    std::uint64_t micros;
  };
  // A step back by more than 30000 ms is a wrap; by exactly 30000 it is not.
  const std::vector<Step> steps{{"EA5F", 59999000},  {"0001", 60001000}, {"7531", 90001000},
                                {"0001", 60001000},  {"EA5F", 119999000}, {"0000", 120000000}};
  SLCANDecoder decoder;
  for (const auto& step : steps) {
    const auto frames = decodeAll(decoder, std::string("T1230") + step.stamp + "\r");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp, step.micros) << step.stamp;
  }

  SLCANDecoder noWrap;
  EXPECT_EQ(decodeAll(noWrap, "T12307530\r").at(0).timestamp, 30000000u);
  // 7530 is 30000 ms, so this drop to 0 sits exactly on the limit and is not taken as a wrap.
  EXPECT_EQ(decodeAll(noWrap, "T12300000\r").at(0).timestamp, 0u);
  // A line without a time stamp leaves the last one alone.
  EXPECT_EQ(decodeAll(noWrap, "T1230\r").at(0).timestamp, std::nullopt);
  EXPECT_EQ(decodeAll(noWrap, "T1230EA60\r").at(0).timestamp, 60000000u);
  // The unstamped line between EA60 (60000 ms) and 0001 must not clear the remembered stamp;
  // otherwise the second frame would give 1000 instead of 60001000.
  EXPECT_EQ(decodeAll(noWrap, "T1230\rT12300001\r").at(1).timestamp, 60001000u);
}

// The first decoder goes through a wrap before the second is used, so an offset shared between
// decoders would show up as 60001000.
TEST(SLCANDecoder, TheFirstTimeStampOfAFreshDecoderIsTakenUnchanged) {
  SLCANDecoder first;
  decodeAll(first, "T1230EA5F\rT12300001\r");
  SLCANDecoder second;
  EXPECT_EQ(decodeAll(second, "T12300001\r").at(0).timestamp, 1000u);
}

TEST(SLCANDecoder, AnOverLongLineIsDroppedUpToItsCarriageReturn) {
  // 64 bytes fit: a frame line padded after its time stamp still parses.
  const std::string line64 = "T1231AB0001" + std::string(64 - 11, 'z');
  ASSERT_EQ(line64.size(), 64u);
  SLCANDecoder decoder;
  EXPECT_EQ(decodeAll(decoder, line64 + "\r"), (std::vector<CANFrame>{frame(0x123, false, {0xAB}, 1000)}));

  // One more byte: the whole line goes, including what follows up to the next CR, even when that
  // tail looks like a frame line; the line after it parses again.
  const std::string line65 = line64 + "z";
  EXPECT_TRUE(decodeAll(decoder, line65 + "T4560\r").empty());
  EXPECT_EQ(decodeAll(decoder, "T7890\r"), (std::vector<CANFrame>{frame(0x789, false, {})}));

  // A stream without line ends never holds more than one line's worth.
  for (int i = 0; i < 100; ++i) {
    decodeAll(decoder, std::string(1000, 'A'));
    // Checked after every chunk: once a line is too long its bytes are discarded, so memory stays
    // bounded however long the carriage return takes.
    ASSERT_LE(decoder.bufferedBytes(), SLCANDecoder::maxLineLength);
  }
  // This carriage return ends the discarded line, so T1110 is lost with it and decoding resumes at
  // the next line.
  EXPECT_TRUE(decodeAll(decoder, "T1110\r").empty());  // the tail of the over-long line
  EXPECT_EQ(decodeAll(decoder, "T2220\r"), (std::vector<CANFrame>{frame(0x222, false, {})}));
}

TEST(SLCANDecoder, ControlBytesDoNotCountTowardsTheLineBound) {
  std::string stream = "T1231AB0001" + std::string(64 - 11, 'z');
  stream.insert(3, std::string(100, '\a'));
  SLCANDecoder decoder;
  EXPECT_EQ(decodeAll(decoder, stream + "\r").size(), 1u);
}

TEST(SLCANRoundTrip, EveryEncodedLineDecodesToItsFrame) {
  // The last payload holds the values of carriage return, bell and 0x06. They travel as hex
  // digits, so they can neither end the line nor be stripped from it.
  const std::vector<CANFrame> frames{frame(0, false, {}), frame(0x7FF, false, {1, 2, 3, 4, 5, 6, 7, 8}),
                                     frame(0x1FFFFFFF, true, {0xFF}), frame(0x80, true, {0x0D, 0x07, 0x06})};
  SLCANDecoder decoder;
  for (const auto& f : frames) {
    // The encoder writes no time stamp, so the decoded frame has none and compares equal to the
    // original.
    EXPECT_EQ(framesOf(decoder.decode(SLCANEncoder::encode(f))), std::vector<CANFrame>{f});
  }
}

// The monitor matches product IDs on its own thread, which may still run while a program exits.
TEST(SLCANProtocolAtExit, TheProductIDsStayUsableWhileTheProcessExits) {
  // The lookup reads the set's contents, so it would fail here if the set were destroyed during
  // exit.
  PellixTesting::expectUsableWhileExiting([] { (void)SLCANProtocol::productIDs().contains(0x9F80); });
}

}  // namespace
