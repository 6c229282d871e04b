/*
 * Checks the frame value type with its payload, texts, equality and size on the bus, and then the
 * small option and status types beside it. Frames are built through one constructor taking id,
 * extended, remote, FD, two further flags and data, and the tests read back what was kept. The
 * payload limit depends on the FD flag, while odd ids and a remote frame's data are stored as
 * given and have their effect in length, texts and bit count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "CANCore/CANFrame.h"

using namespace CANCore;

namespace {

// Counts up from 0, so a byte's value tells its position and a cut at the wrong end would show.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

CANFrame standard(std::uint32_t id, CANPayload data = {}) { return CANFrame(id, false, false, false, false, false, data); }

}  // namespace

TEST(CANFrame, KeepsAtMostEightClassicAndSixtyFourFDBytes) {
  struct Case {
    bool fd;
    std::size_t given;
    std::size_t kept;
  };
  // The limit is 64 bytes for FD and 8 otherwise: 70 given become 64, and 12 become 8. Too much
  // data is cut, not refused.
  for (const Case& c : {Case{false, 12, 8}, Case{false, 8, 8}, Case{false, 3, 3}, Case{true, 70, 64}, Case{true, 9, 9},
                        Case{true, 64, 64}}) {
    const CANFrame frame(0x1, false, false, c.fd, false, false, CANPayload(bytes(c.given)));
    EXPECT_EQ(frame.data.size(), c.kept) << "fd=" << c.fd << " given=" << c.given;
    // Byte 0 still comes first, so the excess is dropped from the end.
    EXPECT_EQ(frame.data[0], 0);
  }
}

TEST(CANFrame, KeepsWhatItIsGivenOtherwise) {
  // 0x800 needs 12 bits, yet the constructor neither refuses nor masks it. Range checks are left
  // to the callers.
  const CANFrame high = standard(0x800);
  EXPECT_EQ(high.id, 0x800u);
  EXPECT_EQ(high.description().substr(0, 4), "800s");

  // A remote frame stores the bytes it was given but reports length 0, and its text shows the RTR
  // mark in place of count and data.
  const CANFrame remote(0x123, false, true, false, true, true, {1, 2, 3});
  EXPECT_EQ(remote.data.size(), 3u);
  EXPECT_EQ(remote.length(), 0);
  EXPECT_TRUE(remote.bitrateSwitch);
  EXPECT_TRUE(remote.errorStateIndicator);
  EXPECT_EQ(remote.description(), "123s [RTR]");
  EXPECT_FALSE(remote.timestamp);
  EXPECT_FALSE(remote.sharedTimestamp);
  EXPECT_FALSE(remote.transmitterID);
}

TEST(CANFrame, Description) {
  struct Case {
    CANFrame frame;
    std::string text;
  };
  // Ids are filled with zeros to three digits for standard and eight for extended frames, and
  // longer ones are not cut. A frame without data keeps the blank after its count, so "007s [0] "
  // ends in a space.
  const Case cases[] = {
      {standard(0x123, {0x01, 0xA2}), "123s [2] 01 A2"},
      {CANFrame(0x123, true, true), "00000123x [RTR]"},
      {standard(0x7), "007s [0] "},
      {CANFrame(0x1FFFFFFF, true, false, false, false, false, {0xFF}), "1FFFFFFFx [1] FF"},
      {CANFrame(0x123456789 & 0xFFFFFFFF, true), "23456789x [0] "},
      {standard(0xFFFFFFFF), "FFFFFFFFs [0] "},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.description(), c.text);
}

TEST(CANFrame, Tabular) {
  struct Case {
    CANFrame frame;
    int width;
    std::string row;
  };
  std::vector<std::uint8_t> sixtyFour(64, 0xAB);
  std::string sixtyFourText;
  for (int i = 0; i < 64; ++i) sixtyFourText += i == 0 ? "AB" : " AB";
  // Here the id has no leading zeros, and its text with the s or x is padded or cut to the width:
  // 1ABCDEFx at width 4 becomes 1ABC. A negative width acts as 0. The bracketed count takes four
  // places, so [3] gets one more blank than [64] and the data columns line up.
  const Case cases[] = {
      {standard(0x123, {1, 2, 3}), 6, "123s   [3]  01 02 03"},
      {CANFrame(0x123, false, true, false, false, false, {1, 2, 3}), 6, "123s   [R]  "},
      {CANFrame(0x1ABCDEF, true), 4, "1ABC [0]  "},
      {standard(0x5), 0, " [0]  "},
      {standard(0x5), -3, " [0]  "},
      {CANFrame(0x10, false, false, true, false, false, CANPayload(sixtyFour)), 3, "10s [64] " + sixtyFourText},
  };
  for (const Case& c : cases) EXPECT_EQ(c.frame.tabular(c.width), c.row) << c.frame.description();
}

TEST(CANFrame, EqualityCoversEveryMember) {
  const CANFrame base(0x10, false, false, false, false, false, {1});
  // Each copy differs from the base in one member, so leaving that member out of the comparison
  // makes its row fail. Copy 5 adds a zero byte, which shows that the payload's length counts as
  // well as its contents.
  std::vector<CANFrame> variants(7, base);
  variants[0].sharedTimestamp = 5;
  variants[1].isTransmit = true;
  variants[2].transmitterID = 3;
  variants[3].timestamp = 1;
  variants[4].errorStateIndicator = true;
  variants[5].data = {1, 0};
  variants[6].bitrateSwitch = true;
  for (const CANFrame& v : variants) EXPECT_NE(v, base);
  EXPECT_EQ(CANFrame(base), base);
}

TEST(CANFrame, FDDataLengths) {
  // The index is the frame's length code: up to 8 it equals the byte count, and above that the
  // steps grow, from 12 for code 9 to 64 for code 15.
  EXPECT_EQ(CANFrame::fdDataLengths[15], 64);
  EXPECT_EQ(CANFrame::fdDataLengths[9], 12);
  EXPECT_EQ(CANFrame::fdDataLengths[8], 8);
}

TEST(CANFrame, BusBitCount) {
  struct Case {
    bool extended, fd, remote;
    std::size_t n;
    int none, worst;
  };
  // Classic: 47/67 + 8n, stuffing (S-1)/4 with S = 34/54 + 8n. FD: G = 8n + 22/42, CRC 34 or 38.
  const Case cases[] = {
      {false, false, false, 8, 111, 135},
      {true, false, false, 8, 131, 160},
      {false, false, false, 0, 47, 55},
      {false, false, true, 8, 47, 55},  // a remote frame carries no data bits
      {false, true, false, 16, 22 + 128 + 34, 22 + 128 + 34 + (150 - 1) / 4},
      {true, true, false, 64, 42 + 512 + 38, 42 + 512 + 38 + (554 - 1) / 4},
  };
  for (const Case& c : cases) {
    const CANFrame frame(0x1, c.extended, c.remote, c.fd, false, false, CANPayload(bytes(c.n)));
    EXPECT_EQ(frame.busBitCount(CANFrame::StuffingModel::none), c.none) << c.n;
    EXPECT_EQ(frame.busBitCount(CANFrame::StuffingModel::worstCase), c.worst) << c.n;
  }
}

TEST(CANSendOptions, SetOperations) {
  CANSendOptions options;
  EXPECT_TRUE(options.isEmpty());
  // Options behave as a set of bits in rawValue, so inserting and removing the same option leads
  // back to the empty set.
  options.insert(CANSendOptions::loopback());
  EXPECT_TRUE(options.contains(CANSendOptions::loopback()));
  EXPECT_EQ(options.rawValue, 1);
  EXPECT_EQ(options & CANSendOptions{}, CANSendOptions{});
  EXPECT_EQ(CANSendOptions{} | CANSendOptions::loopback(), CANSendOptions::loopback());
  options.remove(CANSendOptions::loopback());
  EXPECT_TRUE(options.isEmpty());
}

TEST(CANStatusEvent, NoticeAndModeTexts) {
  const CANStatusEvent notice = CANStatusEvent::makeNotice("hello");
  EXPECT_EQ(notice.kind, CANStatusEvent::Kind::housekeeping);
  // Compares against an event with just the last field set, so a notice can't carry a state or
  // counter that a meter would take for a real report.
  EXPECT_EQ(notice, CANStatusEvent(CANStatusEvent::Kind::housekeeping, {}, {}, {}, false, {}, {}, {}, {}, {}, "hello"));
  EXPECT_EQ(description(CANMode::listenOnly), "listen-only");
  EXPECT_EQ(caseName(CANMode::listenOnly), "listenOnly");
  EXPECT_EQ(caseName(CANBusState::busOff), "busOff");
}

TEST(CANPayload, StaysWithinItsSixtyFourBytes) {
  CANPayload payload(bytes(100));
  EXPECT_EQ(payload.size(), 64u);
  // A full payload refuses another byte through its return value, while resize quietly stops at
  // 64.
  EXPECT_FALSE(payload.push_back(1));
  payload.resize(200);
  EXPECT_EQ(payload.size(), 64u);
  // Shrinking and growing again must give zeros. The old bytes 2 and 3 would reappear if resize
  // merely moved the size.
  payload.resize(2);
  payload.resize(4);
  EXPECT_EQ(payload, (CANPayload{0, 1, 0, 0}));
}
