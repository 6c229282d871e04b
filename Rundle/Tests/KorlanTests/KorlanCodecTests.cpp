/*
 * Pins the byte layout of Korlan messages in both directions. The encoder tests turn a CANFrame
 * into a 16-byte transmit message or expect a CANException, and the decoder tests feed raw bytes
 * to a KorlanDecoder and compare the events it returns. A decoder carries unfinished bytes and the
 * last bus state from one call to the next. Tests of single messages therefore take a new decoder
 * per case, while those of split reads and status changes reuse one on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "CANCore/CANError.h"
#include "Korlan/Protocol/KorlanCodec.h"
#include "KorlanTestSupport.h"

namespace {

using CANCore::CANBusState;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANStatusEvent;
using Korlan::KorlanDecoder;
using Korlan::KorlanEncoder;
using KorlanTesting::concat;
using KorlanTesting::hex;
using KorlanTesting::rxFrame;
using KorlanTesting::rxStatus;

// The payload is assigned after construction so that a test can build a frame the encoder has to
// refuse, such as 9 bytes on a classic frame.
CANFrame frame(std::uint32_t id, bool extended, bool remote, CANCore::CANPayload data, bool fd = false) {
  CANFrame f(id, extended, remote, fd, false, false);
  f.data = std::move(data);  // the constructor would cut a classic payload to 8 bytes
  return f;
}

// Works on a copy and overwrites byte 1, the type, so the rest of the message stays as the builder
// made it.
std::vector<std::uint8_t> withType(std::vector<std::uint8_t> message, std::uint8_t type) {
  message[1] = type;
  return message;
}

// --- encoder -------------------------------------------------------------------------------------

TEST(KorlanEncoder, ByteExactMessages) {
  struct Case {
    const char* name;
    CANFrame frame;
    const char* expected;
  };
  // Byte 1 adds 1 for extended and 2 for remote, bytes 2 to 5 hold the identifier with the high
  // byte first, byte 6 the length and bytes 7 to 14 the zero-padded data. Extended remote
  // 0x1234567 thus gives 03, then 01 23 45 67. A remote frame is sent with length 0 and no data,
  // even when it carries a payload.
  const std::vector<Case> cases{
      {"standard 0x123 11 22", frame(0x123, false, false, {0x11, 0x22}), "55 00 00 00 01 23 02 11 22 00 00 00 00 00 00 AA"},
      {"standard 0x7FF empty", frame(0x7FF, false, false, {}), "55 00 00 00 07 FF 00 00 00 00 00 00 00 00 00 AA"},
      {"extended max, 8 bytes", frame(0x1FFFFFFF, true, false, {1, 2, 3, 4, 5, 6, 7, 8}),
       "55 01 1F FF FF FF 08 01 02 03 04 05 06 07 08 AA"},
      {"remote standard with data", frame(0x10, false, true, {0x01, 0x02}), "55 02 00 00 00 10 00 00 00 00 00 00 00 00 00 AA"},
      {"remote extended", frame(0x1234567, true, true, {}), "55 03 01 23 45 67 00 00 00 00 00 00 00 00 00 AA"},
  };
  for (const auto& c : cases) EXPECT_EQ(KorlanEncoder::encode(c.frame), hex(c.expected)) << c.name;
}

// Several cases break two rules at once to fix the order of the checks: FD first, then the
// identifier range, then the length. With id 0x800 and 9 bytes, the identifier must be the one
// reported.
TEST(KorlanEncoder, RefusalsInOrder) {
  struct Case {
    const char* name;
    CANFrame frame;
    CANError error;
  };
  const std::vector<Case> cases{
      {"fd first, whatever the identifier", frame(0xFFFFFFFF, false, false, {}, true),
       CANError::notSupported("Korlan USB2CAN cannot transmit CAN FD frames")},
      {"standard 0x800", frame(0x800, false, false, {}), CANError::invalidFrame("id 0x800 out of range for 11-bit identifier")},
      {"extended 0x20000000", frame(0x20000000, true, false, {}),
       CANError::invalidFrame("id 0x20000000 out of range for 29-bit identifier")},
      {"lower-case hex", frame(0xABCDEF, false, false, {}), CANError::invalidFrame("id 0xabcdef out of range for 11-bit identifier")},
      {"identifier before length", frame(0x800, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       CANError::invalidFrame("id 0x800 out of range for 11-bit identifier")},
      {"9 bytes", frame(0x1, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9}), CANError::invalidFrame("payload 9 bytes exceeds 8")},
      {"9 bytes even when remote", frame(0x1, false, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
       CANError::invalidFrame("payload 9 bytes exceeds 8")},
  };
  for (const auto& c : cases) {
    try {
      KorlanEncoder::encode(c.frame);
      ADD_FAILURE() << c.name << ": encoded";
    } catch (const CANException& e) {
      EXPECT_EQ(e.error(), c.error) << c.name;
      // The text is compared separately, so it stays pinned whether or not equality of errors
      // looks at it.
      EXPECT_EQ(e.error().reason, c.error.reason) << c.name;
    }
  }
  // 12 bytes: an FD-sized payload on a classic frame.
  const CANFrame twelve = frame(0x1, false, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  try {
    KorlanEncoder::encode(twelve);
    ADD_FAILURE();
  } catch (const CANException& e) {
    EXPECT_EQ(e.error().reason, "payload 12 bytes exceeds 8");
  }
}

// --- decoder -------------------------------------------------------------------------------------

CANFrame received(std::uint32_t id, bool extended, bool remote, CANCore::CANPayload data, std::uint64_t micros) {
  CANFrame f = frame(id, extended, remote, std::move(data));
  f.timestamp = micros;
  return f;
}

// Takes the receive counter before the transmit counter, while rxStatus takes them the other way
// round: rxStatus(2, 96, 5, 1) matches status(warning, 5, 96, false, 1000).
CANStatusEvent status(CANBusState state, std::int64_t rx, std::int64_t tx, bool overrun, std::uint64_t micros) {
  CANStatusEvent e;
  e.kind = CANStatusEvent::Kind::error;
  e.busState = state;
  e.rxErrors = rx;
  e.txErrors = tx;
  e.receiveOverrun = overrun;
  e.timestamp = micros;
  return e;
}

TEST(KorlanDecoder, FrameMessages) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    CANFrame expected;
  };
  // Message time stamps count milliseconds and events microseconds, so 0xFFFFFFFF becomes
  // 4294967295000, which needs 64-bit arithmetic. Identifiers are masked to their width (0xFFF
  // becomes 0x7FF), and length codes above 8 are read as 8.
  const std::vector<Case> cases{
      {"standard", rxFrame(0x123, 0x00, {0xDE, 0xAD}, 1), received(0x123, false, false, {0xDE, 0xAD}, 1000)},
      {"extended", rxFrame(0x18DAF110, 0x01, {1, 2, 3, 4, 5, 6, 7, 8}, 2),
       received(0x18DAF110, true, false, {1, 2, 3, 4, 5, 6, 7, 8}, 2000)},
      {"top three identifier bits dropped", rxFrame(0xFFFFFFFF, 0x01, {}, 0), received(0x1FFFFFFF, true, false, {}, 0)},
      {"standard keeps 11 bits", rxFrame(0x00000FFF, 0x00, {}, 0), received(0x7FF, false, false, {}, 0)},
      {"length code 12 gives 8 bytes", rxFrame(0x1, 0x00, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 12),
       received(0x1, false, false, {1, 2, 3, 4, 5, 6, 7, 8}, 0)},
      {"length code 255 gives 8 bytes", rxFrame(0x1, 0x00, {9, 9, 9, 9, 9, 9, 9, 9}, 0, 255),
       received(0x1, false, false, {9, 9, 9, 9, 9, 9, 9, 9}, 0)},
      {"length code 3 takes 3 of 8", rxFrame(0x1, 0x00, {1, 2, 3, 4, 5, 6, 7, 8}, 0, 3), received(0x1, false, false, {1, 2, 3}, 0)},
      {"remote with length 4 has no payload", rxFrame(0x55, 0x02, {1, 2, 3, 4}, 0, 4), received(0x55, false, true, {}, 0)},
      {"remote extended", rxFrame(0x55, 0x03, {}, 0), received(0x55, true, true, {}, 0)},
      {"largest time stamp", rxFrame(0x1, 0x00, {}, 0xFFFFFFFF), received(0x1, false, false, {}, 4294967295000ull)},
      {"type other than 3", withType(rxFrame(0x2, 0, {}, 5), 7), received(0x2, false, false, {}, 5000)},
  };
  for (const auto& c : cases) {
    KorlanDecoder decoder;
    const auto events = decoder.decode(c.message);
    // An assertion rather than an expectation, because the next line indexes the first event.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(std::get<CANFrame>(events[0]), c.expected) << c.name;
    EXPECT_EQ(decoder.bufferedBytes(), 0u) << c.name;
  }
}

TEST(KorlanDecoder, MessagesSplitAcrossReads) {
  KorlanDecoder decoder;
  const auto a = rxFrame(0x100, 0, {1}, 10);
  const auto b = rxFrame(0x200, 0, {2}, 20);
  const auto both = concat({a, b});
  // The first read ends 10 bytes into the second message.
  const std::vector<std::uint8_t> first(both.begin(), both.begin() + 31);
  // A received message is 21 bytes, so the cut at 31 leaves 10 bytes buffered and this read
  // supplies the other 11.
  const std::vector<std::uint8_t> second(both.begin() + 31, both.end());
  auto events = decoder.decode(first);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANFrame>(events[0]).id, 0x100u);
  EXPECT_EQ(decoder.bufferedBytes(), 10u);
  events = decoder.decode(second);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANFrame>(events[0]), received(0x200, false, false, {2}, 20000));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);

  // Byte by byte: one event, exactly at the last byte.
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The same decoder goes on here, so a byte wrongly left over from the split reads would show
    // up. Twenty calls return nothing and the twenty-first returns the frame.
    events = decoder.decode(std::span<const std::uint8_t>(&a[i], 1));
    EXPECT_EQ(events.size(), i + 1 == a.size() ? 1u : 0u) << i;
  }
}

TEST(KorlanDecoder, ResynchronisesOnAFalseStartMarker) {
  KorlanDecoder decoder;
  // Junk, then a 0x55 whose twentieth byte on is not 0xAA, with a real message starting 5 bytes
  // inside it.
  const auto real = rxFrame(0x321, 0, {7}, 3);
  // The false start is at offset 3, so its end marker would have to be at offset 23, which falls
  // inside the real message at offsets 8 to 28. The decoder must give up only that one start byte
  // and search on; skipping a whole message length would lose the real frame.
  auto stream = concat({hex("00 13 AA"), hex("55 01 02 03 04"), real, hex("99")});
  const auto events = decoder.decode(stream);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<CANFrame>(events[0]), received(0x321, false, false, {7}, 3000));
  EXPECT_EQ(decoder.bufferedBytes(), 0u);  // the trailing 0x99 cannot start a message

  // A lone 0x55 near the end waits; bytes that cannot start a message do not.
  EXPECT_TRUE(decoder.decode(hex("01 02 55 00 00")).empty());
  EXPECT_EQ(decoder.bufferedBytes(), 3u);
}

TEST(KorlanDecoder, StatusSequence) {
  KorlanDecoder decoder;
  struct Step {
    std::vector<std::uint8_t> message;
    std::optional<CANStatusEvent> expected;
  };
  // One decoder runs through all steps, so the order matters. A status is reported when the state
  // differs from the last one or the message signals an overrun. Code 2 with new counters is
  // silent the second time, code 1 reports twice in a row as active with overrun, and code 0 after
  // it is silent because the state is already active. The unknown code 9 counts as active and is
  // reported because bus-off came before.
  const std::vector<Step> steps{
      {rxStatus(2, 96, 5, 1), status(CANBusState::warning, 5, 96, false, 1000)},
      {rxStatus(2, 97, 6, 2), std::nullopt},
      {rxStatus(1, 0, 0, 3), status(CANBusState::active, 0, 0, true, 3000)},
      {rxStatus(1, 0, 1, 4), status(CANBusState::active, 1, 0, true, 4000)},
      {rxStatus(0, 0, 0, 5), std::nullopt},
      {rxStatus(3, 128, 0, 6), status(CANBusState::passive, 0, 128, false, 6000)},
      {rxStatus(4, 255, 0, 7), status(CANBusState::busOff, 0, 255, false, 7000)},
      {rxStatus(4, 255, 0, 8), std::nullopt},
      {rxStatus(9, 0, 0, 9), status(CANBusState::active, 0, 0, false, 9000)},
      // The error flag marks a status message whatever its type.
      {rxStatus(2, 1, 2, 10, 0, 0x04), status(CANBusState::warning, 2, 1, false, 10000)},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto events = decoder.decode(steps[i].message);
    if (!steps[i].expected) {
      EXPECT_TRUE(events.empty()) << i;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << i;
    EXPECT_EQ(std::get<CANStatusEvent>(events[0]), *steps[i].expected) << i;
  }
}

TEST(KorlanDecoder, AFreshDecoderReportsTheFirstStatusAndMixedStreamsKeepOrder) {
  KorlanDecoder decoder;
  const auto events =
      decoder.decode(concat({rxFrame(0x1, 0, {}, 1), rxStatus(0, 0, 0, 2), rxFrame(0x2, 0, {}, 3), rxStatus(0, 0, 0, 4)}));
  // Four messages give three events: the first status is reported although the bus is merely
  // active, and the second repeats it and is dropped.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<CANFrame>(events[0]).id, 0x1u);
  EXPECT_EQ(std::get<CANStatusEvent>(events[1]), status(CANBusState::active, 0, 0, false, 2000));
  EXPECT_EQ(std::get<CANFrame>(events[2]).id, 0x2u);
}

}  // namespace
