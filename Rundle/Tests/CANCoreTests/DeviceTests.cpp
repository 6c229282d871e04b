/*
 * Checks what a channel gets from its base class when it implements only the required operations,
 * and what changes once it overrides the optional ones. Two small fakes serve for this: one
 * records the arguments that the short overloads pass on, the other supplies statistics and a rate
 * filter that the base class builds upon. The remaining tests cover the capability summary, the
 * rules by which a typed selector finds a device, and the equality of device events.
 */
#include <gtest/gtest.h>

#include "CANCore/CANChannel.h"
#include "CANCore/CANDevice.h"

using namespace CANCore;

namespace {

// A channel that provides only the required operations.
class BareChannel final : public CANChannel {
 public:
  using CANChannel::send;
  using CANChannel::start;
  // No test here reads events, so an empty pointer is enough; a test that does would need a real
  // stream.
  std::shared_ptr<Concurrency::AsyncStream<CANEvent>> events() override { return nullptr; }
  // Overriding one overload hides the inherited ones of that name, so the using declarations above
  // are what keeps the one-argument `start` and `send` callable on this type.
  void start(const CANBitrate& bitrate, CANMode mode) override {
    started = bitrate;
    startedMode = mode;
  }
  void stop() override {}
  void send(const CANFrame& frame, CANSendOptions options) override {
    sent = frame;
    sentOptions = options;
  }
  void close() override {}

  // Optionals tell a call that never arrived from one that passed default values.
  std::optional<CANBitrate> started;
  std::optional<CANMode> startedMode;
  std::optional<CANFrame> sent;
  std::optional<CANSendOptions> sentOptions;
};

// Overrides just the two optional queries, so the tests can see which other base class results are
// derived from them.
class StatsChannel final : public CANChannel {
 public:
  std::shared_ptr<Concurrency::AsyncStream<CANEvent>> events() override { return nullptr; }
  void start(const CANBitrate&, CANMode) override {}
  void stop() override {}
  void send(const CANFrame&, CANSendOptions) override {}
  void close() override {}
  std::optional<CANChannelStats> statistics() override { return stats; }
  // Keeps the candidates' order and drops those below 125000 bit/s.
  std::vector<CANBitrate> supportedRates(const std::vector<CANBitrate>& candidates) override {
    std::vector<CANBitrate> out;
    for (const auto& rate : candidates)
      if (rate.bitsPerSecond >= 125000) out.push_back(rate);
    return out;
  }
  CANChannelStats stats;
};

// Returns the error carried by the exception `f` throws. If nothing is thrown, the failure is
// recorded and a default error returned, so the calling test goes on; exceptions of other types
// pass through.
CANError thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const CANException& e) {
    return e.error();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

// The identifier is fixed at "cnbl1400", so selector cases vary only in location and serial
// number.
CANDeviceInfo device(std::optional<std::uint32_t> location, std::optional<std::string> serial = std::nullopt) {
  return CANDeviceInfo("cnbl1400", "CANable", 0x1D50, 0x606F, location, std::move(serial), 7);
}

}  // namespace

TEST(CANChannel, DefaultsOfAChannelThatSaysNothing) {
  BareChannel channel;
  const CANChannelCapabilities caps = channel.capabilities();
  EXPECT_TRUE(caps.bitrateIsConfigurable);
  EXPECT_FALSE(caps.supportsCANFD);
  EXPECT_EQ(caps.modes, std::set<CANMode>{CANMode::normal});
  EXPECT_EQ(caps.filtering, CANFilterSupport::unsupported);
  EXPECT_FALSE(caps.reportsStatistics);

  // Setting and clearing filters must fail with the same error, even though clearing could be seen
  // as having nothing to do.
  const CANError expected = CANError::notSupported("acceptance filtering");
  EXPECT_EQ(thrownBy([&] { channel.setFilters({CANFilter::exact(1)}); }), expected);
  EXPECT_EQ(thrownBy([&] { channel.clearFilters(); }), expected);
  EXPECT_EQ(expected.description(), "Not supported: acceptance filtering.");

  EXPECT_EQ(channel.bitTiming(), std::nullopt);
  EXPECT_EQ(channel.statistics(), std::nullopt);
  EXPECT_EQ(channel.busLoad(), std::nullopt);
  EXPECT_EQ(channel.supportedStandardRates(), CANBitrate::standardRates());
  // Neither rate is a standard one, which shows that the default returns the candidates
  // unfiltered.
  const std::vector<CANBitrate> odd{CANBitrate{1}, CANBitrate{2}};
  EXPECT_EQ(channel.supportedRates(odd), odd);
}

TEST(CANChannel, Conveniences) {
  BareChannel channel;
  channel.start(CANBitrate::kbps250);
  EXPECT_EQ(channel.started, CANBitrate::kbps250);
  EXPECT_EQ(channel.startedMode, CANMode::normal);
  channel.send(CANFrame(0x10));
  EXPECT_EQ(channel.sent, CANFrame(0x10));
  EXPECT_EQ(channel.sentOptions, CANSendOptions{});

  StatsChannel stats;
  // The bus load is taken from the statistics: it is empty while they lack one and follows as soon
  // as they have it.
  EXPECT_EQ(stats.busLoad(), std::nullopt);
  stats.stats.busLoad = CANBusLoad{0.25, 125000, CANBusLoadSource::estimated};
  EXPECT_EQ(stats.busLoad(), stats.stats.busLoad);
  // Of the 14 standard rates, five pass the 125000 filter: 1000000, 800000, 500000, 250000 and
  // 125000. The default therefore runs the standard list through the overridden `supportedRates`.
  EXPECT_EQ(stats.supportedStandardRates().size(), 5u);
}

// Only departures from the defaults are listed, with CAN FD first, and no brackets appear when
// there is nothing to say.
TEST(CANChannelCapabilities, Summary) {
  EXPECT_EQ(CANChannelCapabilities{}.summary(), "");
  EXPECT_EQ(CANChannelCapabilities(false).summary(), "[bit rate fixed by device config]");
  EXPECT_EQ(CANChannelCapabilities(true, true).summary(), "[CAN FD]");
  EXPECT_EQ(CANChannelCapabilities(false, true).summary(), "[CAN FD, bit rate fixed by device config]");
}

TEST(CANDeviceInfo, MatchesSelector) {
  struct Case {
    std::optional<std::uint32_t> location;
    std::optional<std::string> serial;
    std::string selector;
    bool matches;
  };
  // Identifier and serial match in full, ignoring case but not spaces. A location matches as eight
  // hex digits, with or without 0x, without its leading zeros, or by its upper four digits:
  // 0x00120000 accepts "120000" and "0012" but not "12". A device without a location does not
  // match "00000000", so absent differs from 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "cnbl1400", true},
      {std::nullopt, std::nullopt, "CNBL1400", true},
      {std::nullopt, std::nullopt, " cnbl1400", false},
      {std::nullopt, "AbC123", "abc123", true},
      {std::nullopt, "AbC123", "ABC123", true},
      {std::nullopt, std::nullopt, "00000000", false},
      {0x14000000, std::nullopt, "14000000", true},
      {0x14000000, std::nullopt, "0x14000000", true},
      {0x14000000, std::nullopt, "0X14000000", true},
      {0x14000000, std::nullopt, "1400", true},
      {0x14000000, std::nullopt, "14000000 ", false},
      {0x00120000, std::nullopt, "120000", true},
      {0x00120000, std::nullopt, "0012", true},
      {0x00120000, std::nullopt, "12", false},
      {0xABCD0000, std::nullopt, "ABCD", true},
      {0, std::nullopt, "0", true},
      {0, std::nullopt, "0000", true},
      {0, std::nullopt, "00", false},
  };
  for (const Case& c : cases) {
    // The number in the failure text is decimal, and an absent location shows as 4294967295.
    EXPECT_EQ(device(c.location, c.serial).matches(c.selector), c.matches)
        << "selector '" << c.selector << "' location " << (c.location ? *c.location : 0xFFFFFFFFu);
  }
}

TEST(CANDeviceEvent, CarriesTheDevice) {
  const CANDeviceInfo info = device(1);
  EXPECT_EQ(CANDeviceEvent::connected(info).device, info);
  // The same device in both events still gives unequal values, so the kind of event is compared
  // too.
  EXPECT_NE(CANDeviceEvent::connected(info), CANDeviceEvent::disconnected(info));
}
