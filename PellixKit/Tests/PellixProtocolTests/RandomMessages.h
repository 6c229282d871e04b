/*
 * Builds pseudo-random protocol messages from a seed. A kind number selects the message, and
 * helpers for frames, status events, devices, errors and rows fill its fields, all drawing from
 * one shared engine, so what comes out depends on the seed and on every draw made before. Doubles
 * lean towards special values and strings towards awkward UTF-8. The caller clears the NaN flag
 * before a message and reads it afterwards to choose how to compare.
 */
#pragma once
// Seeded random messages of every kind, for round trips and stream tests.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "PellixProtocol/Message.h"

namespace PellixProtocolTests {

// Adding, removing or reordering a draw changes what a given seed yields from that point on.
class RandomMessages {
 public:
  explicit RandomMessages(std::uint64_t seed) : rng_(seed) {}

  // True when a double produced since the last reset was NaN (NaN never equals itself, so such
  // messages are compared by their bytes).
  bool producedNaN = false;
  // Allow the occasional 65535-byte string (off for stream tests that want many messages).
  bool allowHugeStrings = true;

  // Shifting a 64-bit value by 64 is undefined, hence the separate branch. Otherwise the mask
  // keeps the low n bits: bits(16) gives 0 to 65535.
  std::uint64_t bits(int n) { return n >= 64 ? rng_() : (rng_() & ((std::uint64_t{1} << n) - 1)); }
  bool coin() { return (rng_() & 1) != 0; }
  // The bound is exclusive and must not be zero, since the modulo would then be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // Six draws in ten take a special path, and the other four give an ordinary number within a
  // million of zero.
  double real() {
    switch (below(10)) {
      case 0: producedNaN = true; return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return -std::numeric_limits<double>::infinity();
      // Negative zero equals zero under ==, so only a comparison of bytes or sign shows whether
      // the sign survived.
      case 3: return -0.0;
      case 4: return std::numeric_limits<double>::denorm_min();
      case 5: {
        // Any 64-bit pattern can come up here, NaN patterns included, so the flag needs its own
        // check.
        const double d = std::bit_cast<double>(rng_());
        if (std::isnan(d)) producedNaN = true;
        return d;
      }
      default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  // With huge strings off, the first test stops before drawing, so the same seed then gives a
  // different sequence of messages.
  std::string text() {
    if (allowHugeStrings && below(64) == 0) {
      return std::string(65535, static_cast<char>('a' + below(26)));  // the longest string
    }
    switch (below(7)) {
      case 0: return "";
      case 1: return "Grüße, 🚗 中文 ÿ";
      case 2: {  // random valid UTF-8 from code points of every length
        std::string s;
        const std::size_t n = below(40);
        for (std::size_t i = 0; i < n; ++i) appendCodePoint(s, codePoint());
        return s;
      }
      // One ASCII character, possibly NUL, which still counts towards the length of 1.
      case 3: return std::string(1, static_cast<char>(below(128)));
      default: {
        std::string s;
        const std::size_t n = below(20);
        for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + below(26)));
        return s;
      }
    }
  }

  // The argument is drawn before the coin is tossed, so a dropped value still advances the engine.
  // An "if (coin())" assignment draws nothing when the toss fails.
  template <class T>
  std::optional<T> maybe(T value) {
    return coin() ? std::optional<T>(value) : std::nullopt;
  }

  // Without the trailer, the shared timestamp, transmit flag and transmitter ID keep their
  // defaults. Send asks for that form, while Event asks for the full one.
  CANCore::CANFrame frame(bool withTrailer) {
    const bool fd = coin();
    CANCore::CANPayload data;
    // Exclusive bounds again: up to 64 bytes for FD and up to 8 otherwise, with empty payloads
    // possible in both.
    const std::size_t n = below(fd ? 65 : 9);
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(rng_()));
    // The order in which parenthesised arguments are evaluated is left to the compiler, so a seed
    // is sure to repeat a frame only within the same build.
    CANCore::CANFrame f(static_cast<std::uint32_t>(rng_()), coin(), coin(), fd, coin(), coin(), data,
                        maybe<std::uint64_t>(rng_()));
    if (withTrailer) {
      f.sharedTimestamp = maybe<std::uint64_t>(rng_());
      f.isTransmit = coin();
      // Only transmitted frames can get a transmitter ID, and even then it may be absent.
      if (f.isTransmit) f.transmitterID = maybe<std::uint32_t>(static_cast<std::uint32_t>(rng_()));
    }
    return f;
  }

  CANCore::CANStatusEvent status() {
    CANCore::CANStatusEvent s;
    // The bounds on these enum casts are written by hand: a newly added enumerator is not drawn
    // until its bound grows.
    s.kind = static_cast<CANCore::CANStatusEvent::Kind>(below(4));
    if (coin()) s.busState = static_cast<CANCore::CANBusState>(below(4));
    if (coin()) s.rxErrors = static_cast<std::int32_t>(rng_());
    if (coin()) s.txErrors = static_cast<std::int32_t>(rng_());
    s.receiveOverrun = coin();
    if (coin()) s.errorKind = static_cast<CANCore::CANStatusEvent::ErrorKind>(below(7));
    if (coin()) s.errorOnTransmit = coin();
    if (coin()) s.busLoad = real();
    s.timestamp = maybe<std::uint64_t>(rng_());
    s.sharedTimestamp = maybe<std::uint64_t>(rng_());
    if (coin()) s.notice = text();
    return s;
  }

  CANCore::CANBitrate bitrate() {
    CANCore::CANBitrate r;
    // 32 random bits in a signed 64-bit field give 0 to 4294967295, never a negative rate.
    r.bitsPerSecond = static_cast<std::int64_t>(bits(32));
    if (coin()) r.dataBitsPerSecond = static_cast<std::int64_t>(bits(32));
    if (coin()) r.samplePoint = real();
    if (coin()) r.dataSamplePoint = real();
    return r;
  }

  CANCore::CANBitTimingSegments segments() {
    return {static_cast<std::int64_t>(bits(32)), static_cast<std::int64_t>(bits(32)),
            static_cast<std::int64_t>(bits(32)), static_cast<std::int64_t>(bits(32)),
            static_cast<std::int64_t>(bits(32))};
  }

  CANCore::CANChannelCapabilities capabilities() {
    CANCore::CANChannelCapabilities c;
    c.bitrateIsConfigurable = coin();
    c.supportsCANFD = coin();
    // Emptying the set first drops whatever the default holds, so each of the eight subsets can
    // come up, the empty one included.
    c.modes.clear();
    for (auto m : {CANCore::CANMode::normal, CANCore::CANMode::listenOnly, CANCore::CANMode::loopback}) {
      if (coin()) c.modes.insert(m);
    }
    c.filtering = static_cast<CANCore::CANFilterSupport>(below(3));
    c.reportsStatistics = coin();
    return c;
  }

  CANCore::CANDeviceInfo device() {
    CANCore::CANDeviceInfo d;
    d.name = text();
    d.model = text();
    d.vendorID = static_cast<std::uint16_t>(rng_());
    d.productID = static_cast<std::uint16_t>(rng_());
    d.locationID = maybe<std::uint32_t>(static_cast<std::uint32_t>(rng_()));
    if (coin()) d.serialNumber = text();
    d.handle = rng_();
    d.capabilities = capabilities();
    return d;
  }

  CANCore::CANChannelStats stats() {
    CANCore::CANChannelStats s;
    s.rxFrames = rng_();
    s.txFrames = rng_();
    s.rxFramesPerSecond = real();
    s.txFramesPerSecond = real();
    if (coin()) {
      s.busLoad = CANCore::CANBusLoad{real(), real(),
                                      coin() ? CANCore::CANBusLoadSource::hardware : CANCore::CANBusLoadSource::estimated};
    }
    if (coin()) s.busState = static_cast<CANCore::CANBusState>(below(4));
    if (coin()) s.rxErrors = static_cast<std::int32_t>(rng_());
    if (coin()) s.txErrors = static_cast<std::int32_t>(rng_());
    s.overruns = rng_();
    if (coin()) {
      // A random 64-bit counter is practically never zero, so the inner coin makes zeros common.
      // The outer coin leaves all five counters at their defaults together.
      s.busErrors = coin() ? rng_() : 0;
      s.arbitrationLosses = coin() ? rng_() : 0;
      s.errorWarnings = coin() ? rng_() : 0;
      s.errorPassives = coin() ? rng_() : 0;
      s.busOffs = coin() ? rng_() : 0;
    }
    return s;
  }

  // The default branch serves number 13, so a new error needs both its own case and a larger
  // bound.
  CANCore::CANError error() {
    using CANCore::CANError;
    switch (below(14)) {
      case 0: return CANError::deviceNotFound();
      case 1: return CANError::deviceInUse();
      case 2: return CANError::openFailed(static_cast<std::int32_t>(rng_()));
      case 3: return CANError::permissionDenied(text());
      case 4: return CANError::interfaceUnavailable(text());
      case 5: return CANError::transferFailed(static_cast<std::int32_t>(rng_()));
      case 6: return CANError::timedOut();
      case 7: return CANError::protocolError(text());
      case 8: return CANError::invalidFrame(text());
      case 9: return CANError::notSupported(text());
      case 10: return CANError::bitrateNotSupported(bitrate(), text());
      case 11: return CANError::modeNotSupported(static_cast<CANCore::CANMode>(below(3)), text());
      case 12: return CANError::disconnected();
      default: return CANError::unsupportedPlatform();
    }
  }

  PellixProtocol::RemoteBusSummary remoteBus() {
    return {text(), text(), static_cast<std::int64_t>(bits(16)),
            coin() ? PellixProtocol::RemoteBusSummary::Transport::tcp : PellixProtocol::RemoteBusSummary::Transport::udp,
            static_cast<std::int64_t>(bits(16))};
  }

  // Nine lists in ten hold 0 to 5 entries; the tenth is drawn from 0 to 299, so empty and long
  // lists both turn up.
  std::size_t listLength() { return below(10) == 0 ? below(300) : below(6); }

  PellixProtocol::BusStatus busStatus() {
    PellixProtocol::BusStatus s;
    s.handle = rng_();
    s.name = text();
    s.onBus = coin();
    s.mode = static_cast<CANCore::CANMode>(below(3));
    if (coin()) s.unreachable = text();
    // Raw values 0 to 2 are the valid ones; busReachabilityFromRaw gives no value for 3.
    s.reachability = static_cast<PellixProtocol::BusReachability>(below(3));
    if (coin()) s.lastLinkLoss = PellixProtocol::LinkLossRecord{static_cast<std::int64_t>(bits(32)), real(), text()};
    return s;
  }

  // A message of the given kind (0...28, in tag order).
  PellixProtocol::PellixMessage message(std::size_t kind) {
    using M = PellixProtocol::PellixMessage;
    // Numbers above 27 all reach the default branch, so a new kind needs its own case, or it comes
    // out as a Transmitter.
    switch (kind) {
      case 0: return M::Hello{static_cast<std::uint16_t>(rng_()), text()};
      case 1: return M::WatchDevices{};
      case 2: return M::OpenChannel{rng_(), coin()};
      case 3: return M::Start{};
      case 4: return M::Stop{};
      case 5: return M::Send{frame(false), CANCore::CANSendOptions{static_cast<std::uint8_t>(rng_())}};
      case 6: {
        M::SetFilters m;
        // Counting down draws the length once, in the initialiser. As a loop condition it would be
        // drawn again on every pass.
        for (std::size_t i = listLength(); i > 0; --i) {
          m.filters.push_back(CANCore::CANFilter{static_cast<std::uint32_t>(rng_()), static_cast<std::uint32_t>(rng_()),
                                                 coin(), coin()});
        }
        return m;
      }
      case 7: return M::RequestStatistics{};
      case 8: return M::Close{};
      case 9: return M::AddVirtualBus{text()};
      case 10: return M::RemoveVirtualBus{text()};
      case 11: return M::ListVirtualBuses{};
      case 12: return M::AddRemoteBus{remoteBus()};
      case 13: return M::RemoveRemoteBus{text()};
      case 14: return M::ListRemoteBuses{};
      case 15: return M::ListBusStatus{};
      case 16: return M::ListBusHealth{};
      case 17: return M::HelloAck{static_cast<std::uint16_t>(rng_()), rng_(), real(),
                                  maybe<std::uint32_t>(static_cast<std::uint32_t>(rng_()))};
      case 18: {
        auto d = device();
        return M::DeviceEvent{coin() ? CANCore::CANDeviceEvent::connected(std::move(d))
                                     : CANCore::CANDeviceEvent::disconnected(std::move(d))};
      }
      case 19: return M::Event{coin() ? CANCore::CANEvent{frame(true)} : CANCore::CANEvent{status()}};
      case 20: return M::Statistics{coin() ? std::optional<CANCore::CANChannelStats>(stats()) : std::nullopt};
      case 21: return M::Error{error()};
      case 22: {
        M::VirtualBusList m;
        for (std::size_t i = listLength(); i > 0; --i) m.names.push_back(text());
        return m;
      }
      case 23: return M::Ok{};
      case 24: {
        M::RemoteBusList m;
        for (std::size_t i = listLength(); i > 0; --i) m.buses.push_back(remoteBus());
        return m;
      }
      case 25: {
        M::BusStatusList m;
        for (std::size_t i = listLength(); i > 0; --i) m.rows.push_back(busStatus());
        return m;
      }
      case 26: {
        M::BusMode m{rng_(), static_cast<CANCore::CANMode>(below(3)), std::nullopt, std::nullopt};
        // Bitrate and bit timing are tossed separately, so a message can carry either, both or
        // neither.
        if (coin()) m.bitrate = bitrate();
        if (coin()) m.bitTiming = CANCore::CANBitTiming{segments(), coin() ? std::optional(segments()) : std::nullopt};
        return m;
      }
      case 27: {
        M::BusHealthList m;
        for (std::size_t i = listLength(); i > 0; --i) {
          m.entries.push_back(PellixProtocol::BusHealthEntry{
              rng_(), text(),
              PellixProtocol::BusHealth{static_cast<PellixProtocol::BusHealth::Severity>(below(4)),
                                        coin() ? std::optional(text()) : std::nullopt}});
        }
        return m;
      }
      default:
        return M::Transmitter{PellixProtocol::PellixTransmitter{
            static_cast<std::uint32_t>(rng_()), text(),
            maybe<std::int32_t>(static_cast<std::int32_t>(rng_()))}};
    }
  }

  // The bound of 29 covers kinds 0 to 28 and has to grow together with the switch in message().
  PellixProtocol::PellixMessage anyMessage() { return message(below(29)); }

 private:
  // Picks the encoded length first, so one to four bytes are equally likely. A flat draw over all
  // code points would give four bytes about 94% of the time.
  std::uint32_t codePoint() {
    switch (below(4)) {
      case 0: return static_cast<std::uint32_t>(below(0x80));
      case 1: return static_cast<std::uint32_t>(0x80 + below(0x800 - 0x80));
      case 2: {
        std::uint32_t cp;
        // Surrogates 0xD800 to 0xDFFF have no valid UTF-8 form, so they are drawn again. They are
        // 2048 of 63488 values, so repeats are rare.
        do cp = static_cast<std::uint32_t>(0x800 + below(0x10000 - 0x800));
        while (cp >= 0xD800 && cp <= 0xDFFF);
        return cp;
      }
      default: return static_cast<std::uint32_t>(0x10000 + below(0x110000 - 0x10000));
    }
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which codePoint() ensures; nothing
  // is checked here.
  static void appendCodePoint(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The lead byte takes the bits above the low six: 0xFF becomes C3 BF.
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: 0x4E2D becomes E4 B8 AD.
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // Four bytes carry 3, 6, 6 and 6 bits: 0x1F697 becomes F0 9F 9A 97.
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // The 64-bit engine fills a whole handle or counter in one draw; narrower fields keep its low
  // bits.
  std::mt19937_64 rng_;
};

}  // namespace PellixProtocolTests
