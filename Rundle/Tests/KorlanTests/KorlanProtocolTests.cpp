/*
 * Checks the Korlan timing lookup, the 16-byte commands built from it and the test that tells an
 * accepting reply from a refusal. A bitrate goes through korlanBitTiming, which yields either
 * register values or nothing, and those values then feed KorlanCommand::open together with the
 * mode flags. Expected messages are written as hex text and turned into bytes by the shared hex
 * helper, so a failing case can be compared byte by byte. The cases share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CANCore/CANBitrate.h"
#include "Korlan/Protocol/KorlanProtocol.h"
#include "KorlanTestSupport.h"

namespace {

using CANCore::CANBitrate;
using CANCore::CANMode;
using Korlan::KorlanBitTiming;
using Korlan::KorlanCommand;
using Korlan::KorlanProtocol;
using KorlanTesting::hex;

// One rate and the timing expected for it; an empty timing means that the lookup has to refuse the
// rate.
struct TimingCase {
  std::int64_t bitsPerSecond;
  std::optional<KorlanBitTiming> timing;
};

class KorlanTimingTable : public testing::TestWithParam<TimingCase> {};

TEST_P(KorlanTimingTable, EntryForEveryStandardRate) {
  const auto& c = GetParam();
  // Comparing optionals covers both outcomes, a wrong entry as well as an entry where there should
  // be none.
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate(c.bitsPerSecond)), c.timing);
  if (c.timing) {
    // Each entry really realises its rate on the 32 MHz clock.
    const auto segments = c.timing->bitTiming().nominal;
    EXPECT_EQ(segments.clockHz, 32000000);
    // Works the rate back from the segments: 200 * (1 + 13 + 2) = 3200 clocks per bit, and
    // 32000000 / 3200 = 10000.
    EXPECT_EQ(segments.bitsPerSecond(), c.bitsPerSecond);
    EXPECT_EQ(c.timing->bitTiming().data, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KorlanTimingTable,
    testing::Values(TimingCase{10000, KorlanBitTiming{200, 13, 2, 1}}, TimingCase{20000, KorlanBitTiming{100, 13, 2, 1}},
                    TimingCase{50000, KorlanBitTiming{40, 13, 2, 1}}, TimingCase{100000, KorlanBitTiming{20, 13, 2, 1}},
                    TimingCase{125000, KorlanBitTiming{16, 13, 2, 1}}, TimingCase{250000, KorlanBitTiming{8, 13, 2, 1}},
                    TimingCase{500000, KorlanBitTiming{4, 13, 2, 1}}, TimingCase{800000, KorlanBitTiming{2, 16, 3, 1}},
                    TimingCase{1000000, KorlanBitTiming{2, 13, 2, 1}}, TimingCase{95238, std::nullopt},
                    TimingCase{83333, std::nullopt}, TimingCase{47619, std::nullopt}, TimingCase{33333, std::nullopt},
                    TimingCase{5000, std::nullopt}, TimingCase{0, std::nullopt}, TimingCase{-500000, std::nullopt},
                    TimingCase{500001, std::nullopt}),
    [](const testing::TestParamInfo<TimingCase>& info) {
      // GoogleTest allows no minus sign in a test name, so -500000 becomes "minus500000".
      return (info.param.bitsPerSecond < 0 ? "minus" + std::to_string(-info.param.bitsPerSecond)
                                           : std::to_string(info.param.bitsPerSecond));
    });

TEST(KorlanTiming, ARateWithADataPhaseHasNoEntryAndSamplePointsAreIgnored) {
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate::fd500k2M), std::nullopt);
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate(500000, 2000000)), std::nullopt);
  // The asked-for sample point of 0.75 changes nothing: the entry still samples after 1 + 13 of 16
  // quanta, which is 0.875.
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate(500000, std::nullopt, 0.75)), (KorlanBitTiming{4, 13, 2, 1}));
  // At prescaler 2 a quantum lasts 1/16 µs, so 800 kbit/s needs 20 quanta where 1 Mbit/s needs 16.
  // That is why this rate has segments of its own.
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate::kbps800)->bitTiming().nominal.quantaPerBit(), 20);
  EXPECT_EQ(Korlan::korlanBitTiming(CANBitrate::kbps1000)->bitTiming().nominal.quantaPerBit(), 16);
}

TEST(KorlanCommands, ByteExact) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> built;
    const char* expected;
  };
  const KorlanBitTiming t500 = *Korlan::korlanBitTiming(CANBitrate::kbps500);
  const KorlanBitTiming t800 = *Korlan::korlanBitTiming(CANBitrate::kbps800);
  // Each message is 0x11, 0x00, the command, two argument bytes, ten payload bytes and 0x22.
  // Numbers go out high byte first: flags 0x12345678 become 12 34 56 78, right after the prescaler
  // 200 as C8. In a filter command the first argument is 1 for extended identifiers, and the
  // payload starts with four bytes of identifier and four of mask.
  const std::vector<Case> cases{
      {"open 500k normal", KorlanCommand::open(t500, KorlanProtocol::openFlags(CANMode::normal)),
       "11 00 02 09 00 0D 02 01 00 04 00 00 00 08 00 22"},
      {"open 500k listen-only", KorlanCommand::open(t500, KorlanProtocol::openFlags(CANMode::listenOnly)),
       "11 00 02 09 00 0D 02 01 00 04 00 00 00 09 00 22"},
      {"open 500k loopback", KorlanCommand::open(t500, KorlanProtocol::openFlags(CANMode::loopback)),
       "11 00 02 09 00 0D 02 01 00 04 00 00 00 0A 00 22"},
      {"open 800k", KorlanCommand::open(t800, 8), "11 00 02 09 00 10 03 01 00 02 00 00 00 08 00 22"},
      {"open 10k", KorlanCommand::open(*Korlan::korlanBitTiming(CANBitrate::kbps10), 0x12345678),
       "11 00 02 09 00 0D 02 01 00 C8 12 34 56 78 00 22"},
      {"close", KorlanCommand::close(), "11 00 03 00 00 00 00 00 00 00 00 00 00 00 00 22"},
      {"accept all", KorlanCommand::setMaskFilter(0, 0, false), "11 00 05 00 00 00 00 00 00 00 00 00 00 00 00 22"},
      {"standard filter", KorlanCommand::setMaskFilter(0x123, 0x7FF, false),
       "11 00 05 00 00 00 00 01 23 00 00 07 FF 00 00 22"},
      {"extended filter", KorlanCommand::setMaskFilter(0x18DAF110, 0x1FFFFFFF, true),
       "11 00 05 01 00 18 DA F1 10 1F FF FF FF 00 00 22"},
      {"raw message", KorlanCommand::message(KorlanProtocol::Command::setMaskFilter, 7, 9, hex("01 02 03")),
       "11 00 05 07 09 01 02 03 00 00 00 00 00 00 00 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, hex(c.expected)) << c.name;
  // Ten payload bytes fit between the arguments and the closing 0x22; an eleventh has to throw
  // rather than be cut off.
  EXPECT_THROW(KorlanCommand::message(KorlanProtocol::Command::open, 0, 0, std::vector<std::uint8_t>(11, 1)),
               std::invalid_argument);
  EXPECT_EQ(KorlanCommand::message(KorlanProtocol::Command::open, 0, 0, std::vector<std::uint8_t>(10, 0xEE)),
            hex("11 00 02 00 00 EE EE EE EE EE EE EE EE EE EE 22"));
}

TEST(KorlanReplies, OnlyAWellFormedZeroResultAccepts) {
  struct Case {
    const char* reply;
    bool accepts;
  };
  // Acceptance needs at least four bytes, 0x11 first and zero in the fourth. The second and third
  // bytes and whatever follows the result do not matter, as the FF values show.
  for (const auto& c : std::vector<Case>{{"11 00 02 00", true},
                                         {"11 00 02 00 00 00 00 00 00 00 00 00 00 00 00 22", true},
                                         {"11 FF FF 00 FF", true},
                                         {"11 00 02 01", false},
                                         {"11 00 02 FF 00 00", false},
                                         {"12 00 02 00", false},
                                         {"11 00 02", false},
                                         {"", false}}) {
    EXPECT_EQ(KorlanProtocol::isAcceptingReply(hex(c.reply)), c.accepts) << c.reply;
  }
}

}  // namespace
