// The value encodings, strict UTF-8 and the writer's refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "PellixProtocol/Framing.h"
#include "PellixProtocol/WireCodec.h"
#include "TestSupport.h"

using namespace PellixProtocol;
using namespace CANCore;
using namespace PellixProtocolTests;
using M = PellixMessage;

namespace {

// Runs one write on a fresh writer and returns the result as hex, so an expected encoding can be
// given as text and a mismatch is readable.
template <class F>
std::string written(F&& write) {
  ByteWriter w;
  write(w);
  return hex(w.take());
}

// The counterpart of decodeError for a single value. It does not check that the reader reached the
// end, so bytes left over after a successful read go unnoticed.
template <class F>
std::optional<PellixProtocolError> readError(const std::vector<std::uint8_t>& data, F&& read) {
  ByteReader r(data);
  try {
    read(r);
  } catch (const PellixProtocolError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace

// --- strict UTF-8 ---------------------------------------------------------------------------

struct Utf8Case {
  // Becomes the test's name once the generator below has replaced special characters with
  // underscores. Two cases must therefore differ in more than those characters, since GoogleTest
  // needs unique names.
  const char* what;
  const char* hex;
  // Whether strict UTF-8 allows the sequence; the other expectations of the test follow from this
  // one flag.
  bool valid;
};

class StrictUtf8 : public ::testing::TestWithParam<Utf8Case> {};

// Puts one byte sequence into four messages as a length-prefixed string. In a required field bad
// text fails the whole decode; in a tolerated field the message still decodes and just the
// affected value is lost.
TEST_P(StrictUtf8, IsRefusedWhereRequiredAndDroppedWhereTolerated) {
  const auto& c = GetParam();
  const auto raw = bytes(c.hex);
  const std::string text(raw.begin(), raw.end());
  EXPECT_EQ(isValidUTF8(text), c.valid);

  // The length goes in front as two bytes, high byte first: the three bytes E2 82 AC become 00 03
  // E2 82 AC. The way through hex() and bytes() leaves the values unchanged.
  const auto length = bytes(hex({static_cast<std::uint8_t>(raw.size() >> 8), static_cast<std::uint8_t>(raw.size())}));
  const auto string = concat(length, raw);
  // Required: a virtual bus name.
  const auto required = decodeError(concat(bytes("0A"), string));
  if (c.valid) {
    EXPECT_EQ(required, std::nullopt);
  } else {
    EXPECT_EQ(required, PellixProtocolError::invalidString());
  }
  // Tolerated: the client name of a hello, the notice of a status event, a link-loss reason.
  const auto helloMessage = decodeHex("01 02 08 " + hex(string));
  const auto hello = helloMessage.get_if<M::Hello>();
  ASSERT_NE(hello, nullptr);
  // Unreadable text turns into an empty name, so after decoding it looks the same as a client that
  // sent no name.
  EXPECT_EQ(hello->clientName, c.valid ? text : "");

  const auto event = PellixMessage::decode(concat(concat(bytes("82 01 03 40"), string), bytes("00 00 00 00")));
  const auto& status = std::get<CANStatusEvent>(event.get_if<M::Event>()->event);
  // Unlike the client name, a notice keeps the difference: the valid empty sequence gives a notice
  // that is present and empty, an invalid sequence gives none.
  EXPECT_EQ(status.notice.has_value(), c.valid);

  const auto list = PellixMessage::decode(
      concat(concat(bytes("88 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00 00"), string),
             bytes("")));
  // An unreadable reason drops the whole link-loss record, not just its text, while the row itself
  // stays in the list.
  EXPECT_EQ(list.get_if<M::BusStatusList>()->rows.at(0).lastLinkLoss.has_value(), c.valid);

  // The writer never produces what its reader refuses.
  if (c.valid) {
    EXPECT_NO_THROW((void)PellixMessage(M::AddVirtualBus{text}).encoded());
  } else {
    // The writer reports its refusals with PellixEncodingError, a different type from the
    // PellixProtocolError raised when reading.
    EXPECT_THROW((void)PellixMessage(M::AddVirtualBus{text}).encoded(), PellixEncodingError);
  }
}

// Many cases sit on either side of a limit. ED 9F BF is U+D7FF and valid, while ED A0 80 would be
// U+D800, a surrogate. F4 8F BF BF is U+10FFFF, the last code point, while F4 90 80 80 would be
// U+110000. E0 9F BF would be U+07FF, which fits in two bytes and is therefore overlong.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StrictUtf8,
    ::testing::Values(Utf8Case{"empty", "", true}, Utf8Case{"ascii", "61 62 63", true},
                      Utf8Case{"nul", "00", true}, Utf8Case{"two bytes", "C3 A9", true},
                      Utf8Case{"three bytes", "E2 82 AC", true}, Utf8Case{"four bytes", "F0 9F 98 80", true},
                      Utf8Case{"last before surrogates", "ED 9F BF", true},
                      Utf8Case{"first after surrogates", "EE 80 80", true},
                      Utf8Case{"U+FFFF", "EF BF BF", true}, Utf8Case{"U+10FFFF", "F4 8F BF BF", true},
                      Utf8Case{"overlong C0", "C0 80", false}, Utf8Case{"overlong C1", "C1 BF", false},
                      Utf8Case{"overlong three bytes", "E0 80 80", false},
                      Utf8Case{"overlong three bytes high", "E0 9F BF", false},
                      Utf8Case{"overlong four bytes", "F0 80 80 80", false},
                      Utf8Case{"overlong four bytes high", "F0 8F BF BF", false},
                      Utf8Case{"high surrogate", "ED A0 80", false}, Utf8Case{"low surrogate", "ED BF BF", false},
                      Utf8Case{"above U+10FFFF", "F4 90 80 80", false}, Utf8Case{"F5 lead", "F5 80 80 80", false},
                      Utf8Case{"FF", "FF", false}, Utf8Case{"FE", "FE", false},
                      Utf8Case{"cut two", "C3", false}, Utf8Case{"cut three", "E2 82", false},
                      Utf8Case{"cut four", "F0 9F 98", false}, Utf8Case{"stray continuation", "80", false},
                      Utf8Case{"bad continuation", "C3 28", false}, Utf8Case{"cut inside text", "61 E2 82 61", false},
                      Utf8Case{"FF FE", "FF FE", false}),
    [](const auto& info) {
      // GoogleTest accepts letters, digits and underscores in these names: "U+10FFFF" becomes
      // "U_10FFFF".
      std::string name = info.param.what;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// --- primitive and value encodings --------------------------------------------------------------

TEST(ValueEncoding, Strings) {
  // The count is the number of bytes and takes two bytes itself, high byte first. No terminator
  // follows the text.
  EXPECT_EQ(written([](ByteWriter& w) { w.string("abc"); }), "00 03 61 62 63");
  EXPECT_EQ(written([](ByteWriter& w) { w.string(""); }), "00 00");
  // Two ways to be truncated: here the count promises four bytes and three follow; in the next
  // check the count itself is cut. Text that is complete but not UTF-8 gives invalidString
  // instead.
  EXPECT_EQ(readError(bytes("00 04 61 62 63"), [](ByteReader& r) { r.string(); }), PellixProtocolError::truncated());
  EXPECT_EQ(readError(bytes("00"), [](ByteReader& r) { r.string(); }), PellixProtocolError::truncated());
  EXPECT_EQ(readError(bytes("00 02 FF FE"), [](ByteReader& r) { r.string(); }), PellixProtocolError::invalidString());
}

TEST(ValueEncoding, AFailedReadLeavesThePositionAlone) {
  const auto data = bytes("00 04 61 62 63");
  ByteReader r(data);
  // Eight bytes are wanted and five are there, so the read has to fail before it moves the
  // position.
  EXPECT_THROW(r.u64(), PellixProtocolError);
  EXPECT_EQ(r.position(), 0u);
  EXPECT_THROW(r.string(), PellixProtocolError);
  EXPECT_EQ(r.position(), 2u);  // the count was read; the bytes were not there
}

TEST(ValueEncoding, Frames) {
  const CANFrame classic(0x123, false, false, false, false, false, CANPayload{0x01, 0x02});
  // Four bytes of identifier, one byte of flags, one byte of length, then the data.
  EXPECT_EQ(written([&](ByteWriter& w) { w.frame(classic); }), "00 00 01 23 00 02 01 02");
  CANFrame stamped = classic;
  stamped.timestamp = 1;
  // A timestamp sets flag 0x20 and adds eight bytes behind the data; without one, neither appears.
  EXPECT_EQ(written([&](ByteWriter& w) { w.frame(stamped); }), "00 00 01 23 20 02 01 02 00 00 00 00 00 00 00 01");
  const CANFrame fd(0x18DAF110, true, false, true, true, false, CANPayload{0xAA});
  // The constructor's flags fill the byte from bit 0 upwards. The first, third and fourth are set
  // here, which gives 1 + 4 + 8 = 0D.
  EXPECT_EQ(written([&](ByteWriter& w) { w.frame(fd); }), "18 DA F1 10 0D 01 AA");

  // A classic frame announcing 12 bytes keeps 8, after consuming all 12.
  const auto data = bytes("00 00 01 23 00 0C 01 02 03 04 05 06 07 08 09 0A 0B 0C 77");
  ByteReader r(data);
  const CANFrame read = r.frame();
  EXPECT_EQ(read.data.size(), 8u);
  EXPECT_EQ(read.data[7], 0x08);
  EXPECT_EQ(r.u8(), 0x77);
  EXPECT_FALSE(read.sharedTimestamp || read.isTransmit || read.transmitterID);
  // An FD frame announcing 255 bytes keeps 64.
  std::vector<std::uint8_t> fdData = bytes("00 00 00 01 04 FF");
  // Six header bytes and 255 data bytes make 261. Keeping 64 and still ending at the end shows
  // that the other 191 were consumed.
  fdData.resize(fdData.size() + 255, 0x5A);
  ByteReader fdReader(fdData);
  EXPECT_EQ(fdReader.frame().data.size(), 64u);
  EXPECT_TRUE(fdReader.atEnd());
}

TEST(ValueEncoding, StatisticsPresenceAndCounterBlock) {
  EXPECT_EQ(written([](ByteWriter& w) { w.statistics(std::nullopt); }), "00");
  {
    // A presence byte of 07 reads as "no statistics" rather than as an error, and nothing after
    // that byte is consumed.
    const auto data = bytes("07 01 02 03");
    ByteReader r(data);
    EXPECT_EQ(r.statistics(), std::nullopt);
    EXPECT_EQ(r.position(), 1u);
  }
  CANChannelStats quiet;
  // With the additional counters at zero, the encoding ends in a flags byte of 00 and leaves their
  // block out. The cut data further down has 10 in that place, which announces the block.
  quiet.rxFrames = 4;
  const std::string quietHex =
      "01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 00";
  EXPECT_EQ(written([&](ByteWriter& w) { w.statistics(quiet); }), quietHex);
  {
    const auto data = bytes(quietHex);
    ByteReader r(data);
    EXPECT_EQ(r.statistics(), std::optional(quiet));
  }
  // Bit 4 set but the block cut short: the missing counters read 0.
  const auto cut = bytes(
      "01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 08 00 00 00");
  ByteReader r(cut);
  const auto stats = r.statistics();
  ASSERT_TRUE(stats);
  // After the flags byte come eight bytes for 7, eight bytes for 8 and three stray bytes. Those
  // three are too few for another counter, so it reads 0 like the ones after it, and the read as a
  // whole succeeds.
  EXPECT_EQ(stats->busErrors, 7u);
  EXPECT_EQ(stats->arbitrationLosses, 8u);
  EXPECT_EQ(stats->errorWarnings, 0u);
  EXPECT_EQ(stats->busOffs, 0u);
  EXPECT_FALSE(stats->inherited.has_value());
}

TEST(ValueEncoding, Errors) {
  // The case code 02, then -1 as four bytes in two's complement.
  EXPECT_EQ(written([](ByteWriter& w) { w.canError(CANError::openFailed(-1)); }), "02 FF FF FF FF");
  const auto data = bytes("02 FF FF FF FF");
  ByteReader r(data);
  EXPECT_EQ(r.canError(), CANError::openFailed(-1));
  // Codes 0 to 13 are in use, so 0E is the first unknown one. In the next check the code 0D is
  // known, but the mode 3 behind it is not, and the error carries that inner value.
  EXPECT_EQ(readError(bytes("0E"), [](ByteReader& x) { x.canError(); }), PellixProtocolError::unknownTag(14));
  EXPECT_EQ(readError(bytes("0D 03 00 00"), [](ByteReader& x) { x.canError(); }), PellixProtocolError::unknownTag(3));
  // Every case has its own code.
  const std::vector<std::pair<CANError, int>> codes = {
      {CANError::deviceNotFound(), 0}, {CANError::deviceInUse(), 1}, {CANError::openFailed(1), 2},
      {CANError::interfaceUnavailable("x"), 3}, {CANError::transferFailed(1), 4}, {CANError::timedOut(), 5},
      {CANError::protocolError("x"), 6}, {CANError::invalidFrame("x"), 7}, {CANError::notSupported("x"), 8},
      {CANError::disconnected(), 9}, {CANError::unsupportedPlatform(), 10}, {CANError::permissionDenied("x"), 11},
      {CANError::bitrateNotSupported(CANBitrate::kbps500, "x"), 12},
      {CANError::modeNotSupported(CANMode::loopback, "x"), 13}};
  // The codes are written out here because both ends of a connection must agree on them: a
  // renumbering that writer and reader share would still pass the round trip, but not the check of
  // the first byte.
  for (const auto& [error, code] : codes) {
    ByteWriter w;
    w.canError(error);
    const auto out = w.take();
    EXPECT_EQ(out.at(0), code) << caseName(error.kind);
    ByteReader back(out);
    EXPECT_EQ(back.canError(), error) << caseName(error.kind);
    // Shows that the reader also consumed the details behind the code, such as a text or a mode.
    EXPECT_TRUE(back.atEnd());
  }
}

TEST(ValueEncoding, CapabilitiesAndDevices) {
  CANChannelCapabilities caps;
  caps.bitrateIsConfigurable = true;
  caps.reportsStatistics = true;
  caps.modes = {CANMode::loopback, CANMode::normal};
  caps.filtering = CANFilterSupport::software;
  // The two switches give 01 + 04 = 05, then come the number of modes, the modes and the
  // filtering. The modes are a set, so they are written in ascending order, 00 02, although
  // loopback was listed first.
  EXPECT_EQ(written([&](ByteWriter& w) { w.capabilities(caps); }), "05 02 00 02 01");
  // An unknown filtering value and an unknown mode raise different errors, even though the
  // offending byte is 3 in both checks.
  EXPECT_EQ(readError(bytes("05 02 00 02 03"), [](ByteReader& r) { r.capabilities(); }),
            PellixProtocolError::unknownDiscriminator(3));
  EXPECT_EQ(readError(bytes("05 02 00 03 01"), [](ByteReader& r) { r.capabilities(); }), PellixProtocolError::unknownTag(3));
  // A repeated mode counts once.
  const auto repeated = bytes("01 03 01 01 01 00");
  ByteReader r(repeated);
  EXPECT_EQ(r.capabilities().modes, (std::set<CANMode>{CANMode::listenOnly}));
}

TEST(ValueEncoding, RemoteBuses) {
  const RemoteBusSummary bus{"r", "h", 20000, RemoteBusSummary::Transport::udp, 0};
  // Two strings with their counts, the port 20000 as 4E 20, one byte for the transport and two
  // bytes for the last number.
  EXPECT_EQ(written([&](ByteWriter& w) { w.remoteBus(bus); }), "00 01 72 00 01 68 4E 20 00 00 00");
  EXPECT_EQ(readError(bytes("00 01 72 00 01 68 4E 20 02 00 00"), [](ByteReader& r) { r.remoteBus(); }),
            PellixProtocolError::unknownDiscriminator(2));
}

TEST(ValueEncoding, WideAndNarrowIntegers) {
  // Error counters FF FF FF FF read back as -1; a bit rate of FF FF FF FF as 4294967295.
  CANStatusEvent status;
  status.rxErrors = -1;
  // The second byte says which optional fields follow: 02 stands for rxErrors, so a single
  // four-byte counter comes after it.
  EXPECT_EQ(written([&](ByteWriter& w) { w.statusEvent(status); }), "03 02 FF FF FF FF");
  const auto statusBytes = bytes("03 02 FF FF FF FF");
  ByteReader sr(statusBytes);
  EXPECT_EQ(sr.statusEvent().rxErrors, std::optional<std::int64_t>(-1));
  const auto rateBytes = bytes("FF FF FF FF 00");
  ByteReader rr(rateBytes);
  EXPECT_EQ(rr.bitrate().bitsPerSecond, 4294967295);
  // Link-loss counts are clamped, not refused.
  EXPECT_EQ(written([](ByteWriter& w) { w.linkLoss(LinkLossRecord{-5, 0, ""}); }),
            "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // 2^40 does not fit in four bytes and becomes the largest value that does, FF FF FF FF, just as
  // -5 became 0 above. The rest is eight bytes for the second member and the two-byte count of an
  // empty reason.
  EXPECT_EQ(written([](ByteWriter& w) { w.linkLoss(LinkLossRecord{std::int64_t{1} << 40, 0, ""}); }),
            "01 FF FF FF FF 00 00 00 00 00 00 00 00 00 00");
}

TEST(ValueEncoding, NoticeThatCannotBeReadIsDropped) {
  // In turn: a complete text that is not UTF-8, a count of 5 with one byte behind it, and a count
  // that is itself cut short. In a required string the last two would raise truncated.
  for (const char* notice : {"00 02 C3 28", "00 05 61", "00"}) {
    const auto data = concat(bytes("03 40"), bytes(notice));
    ByteReader r(data);
    // Declared outside the macro so that the value read is still there for the check after it.
    CANStatusEvent event;
    ASSERT_NO_THROW(event = r.statusEvent()) << notice;
    EXPECT_FALSE(event.notice.has_value()) << notice;
  }
}

// --- the writer refuses what does not fit ---------------------------------------------------------

TEST(EncoderRefusals, ValuesOutsideTheirFieldAreRefusedBeforeAnyByteIsWritten) {
  const std::string tooLong(65536, 'a');
  // Each message has one value that its field cannot hold, often by the smallest possible step:
  // 65536 for a two-byte count or number, 2^32 for an unsigned four-byte field, 2^31 and -2^31 - 1
  // for a signed one. The text "\xC3" is short enough but is not UTF-8.
  std::vector<PellixMessage> refused = {
      M::AddVirtualBus{tooLong},
      M::Hello{0x0208, tooLong},
      M::AddVirtualBus{"\xC3"},
      M::VirtualBusList{std::vector<std::string>(65536, "")},
      M::SetFilters{std::vector<CANFilter>(65536)},
      M::AddRemoteBus{RemoteBusSummary{"r", "h", 65536, RemoteBusSummary::Transport::udp, 0}},
      M::AddRemoteBus{RemoteBusSummary{"r", "h", -1, RemoteBusSummary::Transport::udp, 0}},
      M::AddRemoteBus{RemoteBusSummary{"r", "h", 20000, RemoteBusSummary::Transport::udp, 70000}},
      M::BusMode{1, CANMode::normal, CANBitrate{-1}, std::nullopt},
      M::BusMode{1, CANMode::normal, CANBitrate{std::int64_t{1} << 32}, std::nullopt},
      M::BusMode{1, CANMode::normal, CANBitrate{500000, std::int64_t{1} << 32}, std::nullopt},
      M::BusMode{1, CANMode::normal, std::nullopt, CANBitTiming{CANBitTimingSegments{std::int64_t{1} << 32, 1, 1, 1, 1}, {}}},
      M::BusMode{1, CANMode::normal, std::nullopt, CANBitTiming{CANBitTimingSegments{1, 1, 1, 1, -1}, {}}},
      M::Error{CANError::bitrateNotSupported(CANBitrate{-5}, "x")},
      M::Event{CANEvent{CANStatusEvent{CANStatusEvent::Kind::error, std::nullopt, std::int64_t{1} << 31}}},
      M::Event{CANEvent{CANStatusEvent{CANStatusEvent::Kind::error, std::nullopt, std::nullopt,
                                       -(std::int64_t{1} << 31) - 1}}},
      M::Event{CANEvent{CANStatusEvent::makeNotice(tooLong)}},
      M::BusStatusList{{BusStatus{1, "a", false, CANMode::normal, std::nullopt, BusReachability::unknown,
                                  LinkLossRecord{1, 0, tooLong}}}},
  };
  for (const auto& message : refused) {
    // encode appends to the given buffer. Starting with three bytes in it shows that a refusal
    // neither removes what was there nor leaves part of a message behind.
    std::vector<std::uint8_t> out = bytes("01 02 03");
    EXPECT_THROW(message.encode(out), PellixEncodingError) << message.name();
    EXPECT_EQ(hex(out), "01 02 03") << message.name();
    // Framing must pass the refusal on instead of returning a frame around an incomplete message.
    EXPECT_THROW((void)PellixFraming::frame(message), PellixEncodingError) << message.name();
  }
  // The limits themselves are accepted.
  EXPECT_NO_THROW((void)PellixMessage(M::AddVirtualBus{std::string(65535, 'a')}).encoded());
  // The limit here is on the number of entries, so empty strings are enough to reach it.
  EXPECT_NO_THROW((void)PellixMessage(M::VirtualBusList{std::vector<std::string>(65535, "")}).encoded());
  EXPECT_NO_THROW((void)PellixMessage(M::AddRemoteBus{RemoteBusSummary{"", "", 65535, RemoteBusSummary::Transport::tcp, 65535}}).encoded());
  EXPECT_NO_THROW((void)PellixMessage(M::BusMode{1, CANMode::normal, CANBitrate{4294967295, 0}, std::nullopt}).encoded());
  CANStatusEvent extreme;
  // The accepted ends of the signed range, one step inside the two counter values refused above.
  extreme.rxErrors = std::numeric_limits<std::int32_t>::min();
  extreme.txErrors = std::numeric_limits<std::int32_t>::max();
  EXPECT_NO_THROW((void)PellixMessage(M::Event{CANEvent{extreme}}).encoded());
}

// --- Texts shortened to fit a field ---------------------------------------------------------------

TEST(ShortenedText, KeepsStartAndEndAndNeverSplitsACharacter) {
  // The limit counts bytes, not characters, and includes the ellipsis.
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // Takes three bytes in UTF-8, which decides the short cases: limit 9 leaves six bytes, three for
  // each end; limit 4 leaves one, which goes to the start; limit 3 holds the ellipsis alone; limit
  // 2 cannot hold it, so the result is empty.
  const std::string ellipsis = "\u2026";
  // With limit 10, seven bytes remain, four for the start and three for the end. In the text
  // beginning with "a", the fourth byte would split an "é", so the start keeps three bytes; the
  // freed byte lets the end hold two whole "é", and 3 + 3 + 4 = 10. In the last text the start
  // fills its four bytes, the end has room for one "é", and the result has nine bytes.
  const std::vector<Case> cases{
      {"short", 5, "short"},
      {"abcdefghij", 9, "abc" + ellipsis + "hij"},
      {"abcdefghij", 4, "a" + ellipsis},
      {"abcdefghij", 3, ellipsis},
      {"abcdefghij", 2, ""},
      // "é" is two bytes: a cut inside one leaves it out, at the start as at the end.
      {"a\u00e9\u00e9\u00e9\u00e9bbbb\u00e9\u00e9", 10, "a\u00e9" + ellipsis + "\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9xyz\u00e9\u00e9", 10, "\u00e9\u00e9" + ellipsis + "\u00e9"},
  };
  for (const auto& c : cases) {
    const std::string shortened = shortenedToFit(c.text, c.limit);
    EXPECT_EQ(shortened, c.expected) << c.text << " in " << c.limit;
    EXPECT_LE(shortened.size(), c.limit);
    EXPECT_TRUE(isValidUTF8(shortened));
  }
}
