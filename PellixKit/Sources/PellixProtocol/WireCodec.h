#pragma once
// The byte form of every value that crosses the broker's socket: big-endian integers, strings
// as a 16-bit byte count and strict UTF-8, presence bytes and flag bits. ByteWriter appends;
// ByteReader reads one message body from the front and never looks past its end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannelCapabilities.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/PellixProtocolError.h"

namespace PellixProtocol {

// Strict UTF-8: refuses overlong forms, surrogates (U+D800...U+DFFF), code points above
// U+10FFFF and sequences cut short. The empty text is valid.
bool isValidUTF8(std::string_view text) noexcept;

// Largest string (in bytes) and list (in entries) the wire can carry.
inline constexpr std::size_t maxWireCount = 0xFFFF;

// `text` when it has at most `maxBytes` bytes; otherwise its start and its end joined by an
// ellipsis ("…"), at most `maxBytes` bytes in all, never cutting a UTF-8 sequence in two (empty
// when not even the ellipsis fits). For a text the broker builds from a value it was given, so
// that what it builds always fits its field.
std::string shortenedToFit(std::string_view text, std::size_t maxBytes);

// Appends encodings to a byte buffer. Every value is checked against its field before its bytes
// are appended; a value that does not fit throws PellixEncodingError (the message codec then
// removes whatever of the message it had appended, so nothing truncated is ever sent).
class ByteWriter {
 public:
  // Writes into a buffer of its own.
  ByteWriter() : out_(&own_) {}
  // Appends to `target`, which must outlive the writer.
  explicit ByteWriter(std::vector<std::uint8_t>& target) : out_(&target) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  // Primitives.
  void u8(std::uint8_t value) { out_->push_back(value); }
  void u16(std::uint16_t value);
  void u32(std::uint32_t value);
  void u64(std::uint64_t value);
  void f64(double value);  // the IEEE 754 bit pattern, NaN and infinities unchanged
  void date(double secondsSince1970) { f64(secondsSince1970); }
  void boolean(bool value) { u8(value ? 1 : 0); }
  void presence(bool present) { u8(present ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> data);
  void string(std::string_view text);            // throws when over 65535 bytes or not UTF-8
  void count(std::size_t entries);               // throws when over 65535
  void u32Checked(std::int64_t value, const char* field);  // 0...4294967295, else throws
  void i32Checked(std::int64_t value, const char* field);  // -2^31...2^31-1 as its bit pattern
  void u16Checked(std::int64_t value, const char* field);  // 0...65535, else throws

  // Value encodings.
  void frame(const CANCore::CANFrame& frame);
  void statusEvent(const CANCore::CANStatusEvent& event);
  void event(const CANCore::CANEvent& event);  // kind byte, then the frame or status event
  void bitrate(const CANCore::CANBitrate& bitrate);
  void bitTiming(const CANCore::CANBitTiming& timing);
  void bitTimingSegments(const CANCore::CANBitTimingSegments& segments);
  void busState(CANCore::CANBusState state);
  void mode(CANCore::CANMode mode);
  void filterSupport(CANCore::CANFilterSupport support);
  void errorKind(std::optional<CANCore::CANStatusEvent::ErrorKind> kind);  // 0 absent, 1...7
  void errorDirection(std::optional<bool> onTransmit);                     // 0 absent, 1 tx, 2 rx
  void filters(const std::vector<CANCore::CANFilter>& filters);
  void capabilities(const CANCore::CANChannelCapabilities& capabilities);
  void deviceInfo(const CANCore::CANDeviceInfo& info);
  void deviceEvent(const CANCore::CANDeviceEvent& event);
  void statistics(const std::optional<CANCore::CANChannelStats>& stats);
  void canError(const CANCore::CANError& error);
  void remoteBus(const RemoteBusSummary& bus);
  void busStatus(const BusStatus& row);  // without lastLinkLoss
  void linkLoss(const std::optional<LinkLossRecord>& record);
  void busHealth(const BusHealth& health);
  void busHealthEntry(const BusHealthEntry& entry);
  void transmitter(const PellixTransmitter& transmitter);

  const std::vector<std::uint8_t>& data() const { return *out_; }
  std::size_t size() const { return out_->size(); }
  // The bytes of a writer that owns its buffer.
  std::vector<std::uint8_t> take() { return std::move(own_); }

 private:
  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_;
};

// Reads one message body from the front. Every read checks that enough bytes remain and throws
// PellixProtocolError::truncated() (leaving the position unchanged) when they do not. The bytes
// must outlive the reader.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const noexcept { return position_; }
  std::size_t remaining() const noexcept { return bytes_.size() - position_; }
  bool atEnd() const noexcept { return position_ >= bytes_.size(); }

  // Primitives.
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  double f64();
  double date() { return f64(); }
  bool boolean() { return u8() == 1; }   // only 1 is true
  bool presence() { return u8() == 1; }  // only 1 announces a value
  std::span<const std::uint8_t> take(std::size_t n);
  std::string string();  // count, bytes, strict UTF-8 (invalidString after consuming the bytes)
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

  // Value reads.
  CANCore::CANFrame frame();
  CANCore::CANStatusEvent statusEvent();  // notice read tolerantly
  CANCore::CANBitrate bitrate();
  CANCore::CANBitTimingSegments bitTimingSegments();
  CANCore::CANBitTiming bitTiming();
  CANCore::CANBusState busState();  // above 3: unknownTag
  CANCore::CANMode mode();          // above 2: unknownTag
  CANCore::CANFilterSupport filterSupport();  // above 2: unknownDiscriminator
  std::optional<CANCore::CANStatusEvent::ErrorKind> errorKind();  // out of range: absent
  std::optional<bool> errorDirection();                            // out of range: absent
  std::vector<CANCore::CANFilter> filters();
  CANCore::CANChannelCapabilities capabilities();
  CANCore::CANDeviceInfo deviceInfo();  // capabilities read tolerantly
  std::optional<CANCore::CANChannelStats> statistics();
  CANCore::CANError canError();
  RemoteBusSummary remoteBus();
  BusStatus busStatus();  // lastLinkLoss absent
  BusHealthEntry busHealthEntry();
  PellixTransmitter transmitter();

 private:
  void need(std::size_t n) const;
  // Room to reserve for a list of `entries` whose entries take at least `minBytes` each: never
  // more than the remaining bytes can hold.
  std::size_t reserveFor(std::size_t entries, std::size_t minBytes) const noexcept;

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace PellixProtocol
