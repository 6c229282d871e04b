/*
 * Converts the protocol's values to and from big-endian message bytes. ByteWriter appends fields
 * to the buffer behind out_ and refuses strings, lists and checked numbers that do not fit, while
 * ByteReader moves position_ through bytes_ and throws when bytes run out or hold a code it cannot
 * accept. No field names or types travel with the data, so a write method and the read method of
 * the same name must keep the same order, flag bits and widths. Optional record fields are
 * announced by a flag bit or a presence mark ahead of their value. Both sides hold strings to the
 * same strict UTF-8 check.
 */
#include "PellixProtocol/WireCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace PellixProtocol {

using namespace CANCore;

// ---------------------------------------------------------------------------------------------
// Strict UTF-8

bool isValidUTF8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
  // and nothing is read past n.
  auto continuation = [&](std::size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0xC2) return false;  // a stray continuation byte, or an overlong two-byte form
    if (c < 0xE0) {
      if (!continuation(i + 1)) return false;
      i += 2;
      continue;
    }
    if (c < 0xF0) {
      if (i + 1 >= n) return false;
      const unsigned char b1 = s[i + 1];
      if (c == 0xE0 && b1 < 0xA0) return false;  // overlong
      // ED A0 80 would be U+D800, the first surrogate, while ED 9F BF is U+D7FF, the last code
      // point before them.
      if (c == 0xED && b1 > 0x9F) return false;  // surrogates
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      i += 3;
      continue;
    }
    if (c < 0xF5) {
      if (i + 1 >= n) return false;
      const unsigned char b1 = s[i + 1];
      if (c == 0xF0 && b1 < 0x90) return false;  // overlong
      if (c == 0xF4 && b1 > 0x8F) return false;  // above U+10FFFF
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      i += 4;
      continue;
    }
    return false;  // F5...FF never start a sequence
  }
  return true;
}

namespace {
// Whether the byte starts a code point (is not a UTF-8 continuation byte).
bool startsCodePoint(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }
}  // namespace

// Cuts the middle out and puts an ellipsis there, which takes 3 of the allowed bytes. For
// "abcdefghij" and a limit of 8, room is 5, head is 3 and tail is 8, giving "abc", the ellipsis
// and "ij" in exactly 8 bytes.
std::string shortenedToFit(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  static constexpr std::string_view ellipsis = "\u2026";
  if (maxBytes < ellipsis.size()) return {};
  const std::size_t room = maxBytes - ellipsis.size();
  // The start gets the larger half; each part ends or begins at a code point.
  std::size_t head = room - room / 2;
  while (head > 0 && !startsCodePoint(text[head])) --head;
  // Bytes the head gave up by backing to a code point go to the tail; the tail then moves only
  // forward, so the result never exceeds maxBytes.
  std::size_t tail = text.size() - (room - head);
  while (tail < text.size() && !startsCodePoint(text[tail])) ++tail;
  std::string shortened;
  shortened.reserve(head + ellipsis.size() + (text.size() - tail));
  shortened.append(text.substr(0, head));
  shortened.append(ellipsis);
  shortened.append(text.substr(tail));
  return shortened;
}

namespace {

[[noreturn]] void refuse(const std::string& what) { throw PellixEncodingError(what); }

// Shifts the kinds up by one because 0 on the wire means no kind; ByteReader::errorKind subtracts
// it again.
std::uint8_t errorKindCode(CANStatusEvent::ErrorKind kind) { return static_cast<std::uint8_t>(static_cast<int>(kind) + 1); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// ByteWriter

void ByteWriter::u16(std::uint16_t value) {
  // High byte first: 0x1234 becomes 12 34.
  const std::uint8_t b[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out_->insert(out_->end(), b, b + 2);
}

void ByteWriter::u32(std::uint32_t value) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                             static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  out_->insert(out_->end(), b, b + 4);
}

void ByteWriter::u64(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  out_->insert(out_->end(), b, b + 8);
}

void ByteWriter::f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }

void ByteWriter::bytes(std::span<const std::uint8_t> data) { out_->insert(out_->end(), data.begin(), data.end()); }

// Both checks precede the length, so a refused string adds nothing to the buffer. The length
// counts bytes, not characters: U+00E9 alone is written as 00 02 C3 A9.
void ByteWriter::string(std::string_view text) {
  if (text.size() > maxWireCount) {
    refuse("string of " + std::to_string(text.size()) + " bytes is longer than 65535 bytes");
  }
  if (!isValidUTF8(text)) refuse("string is not valid UTF-8");
  u16(static_cast<std::uint16_t>(text.size()));
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out_->insert(out_->end(), p, p + text.size());
}

// Written ahead of a list's entries, so an oversized list is refused before its first entry;
// maxWireCount itself is still accepted.
void ByteWriter::count(std::size_t entries) {
  if (entries > maxWireCount) {
    refuse("list of " + std::to_string(entries) + " entries is longer than 65535 entries");
  }
  u16(static_cast<std::uint16_t>(entries));
}

void ByteWriter::u32Checked(std::int64_t value, const char* field) {
  if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    refuse(std::string(field) + " " + std::to_string(value) + " is outside 0...4294967295");
  }
  u32(static_cast<std::uint32_t>(value));
}

void ByteWriter::i32Checked(std::int64_t value, const char* field) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    refuse(std::string(field) + " " + std::to_string(value) + " is outside 32 bits");
  }
  // The bit pattern of the signed value is sent: -1 goes out as FF FF FF FF, for the reader to
  // take back as signed.
  u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(value)));
}

void ByteWriter::u16Checked(std::int64_t value, const char* field) {
  if (value < 0 || value > 0xFFFF) refuse(std::string(field) + " " + std::to_string(value) + " is outside 0...65535");
  u16(static_cast<std::uint16_t>(value));
}

// The layout is id, flags, length, data, then the timestamp if bit 5 announces it. A frame with id
// 0x123, no flags and data AA BB becomes 00 00 01 23 00 02 AA BB.
void ByteWriter::frame(const CANFrame& frame) {
  u32(frame.id);
  std::uint8_t flags = 0;
  if (frame.isExtended) flags |= 1u << 0;
  if (frame.isRemote) flags |= 1u << 1;
  if (frame.isFD) flags |= 1u << 2;
  if (frame.bitrateSwitch) flags |= 1u << 3;
  if (frame.errorStateIndicator) flags |= 1u << 4;
  if (frame.timestamp) flags |= 1u << 5;
  u8(flags);
  u8(static_cast<std::uint8_t>(frame.data.size()));  // at most 64 by construction
  bytes(frame.data.span());
  if (frame.timestamp) u64(*frame.timestamp);
}

// The flags byte tells the reader which of the optional fields follow, in exactly the order
// written below. Receive overrun lives in its bit alone and adds no field. The notice stands last,
// so a reader that drops an unreadable one has the other fields already.
void ByteWriter::statusEvent(const CANStatusEvent& event) {
  u8(static_cast<std::uint8_t>(event.kind));
  std::uint8_t flags = 0;
  if (event.busState) flags |= 1u << 0;
  if (event.rxErrors) flags |= 1u << 1;
  if (event.txErrors) flags |= 1u << 2;
  if (event.receiveOverrun) flags |= 1u << 3;
  if (event.busLoad) flags |= 1u << 4;
  if (event.timestamp) flags |= 1u << 5;
  if (event.notice) flags |= 1u << 6;
  u8(flags);
  if (event.busState) busState(*event.busState);
  if (event.rxErrors) i32Checked(*event.rxErrors, "receive error counter");
  if (event.txErrors) i32Checked(*event.txErrors, "transmit error counter");
  if (event.busLoad) f64(*event.busLoad);
  if (event.timestamp) u64(*event.timestamp);
  if (event.notice) string(*event.notice);
}

// A leading tag selects the alternative: 0 for a frame, 1 for a status event. A third alternative
// in CANEvent would make std::get throw here.
void ByteWriter::event(const CANEvent& event) {
  if (const auto* frameValue = std::get_if<CANFrame>(&event)) {
    u8(0);
    frame(*frameValue);
  } else {
    u8(1);
    statusEvent(std::get<CANStatusEvent>(event));
  }
}

// With a rate of 500000 and only a sample point of 0.875 set, the flags byte is 02 and one double
// follows: 4 + 1 + 8 = 13 bytes.
void ByteWriter::bitrate(const CANBitrate& rate) {
  u32Checked(rate.bitsPerSecond, "bit rate");
  std::uint8_t flags = 0;
  if (rate.dataBitsPerSecond) flags |= 1u << 0;
  if (rate.samplePoint) flags |= 1u << 1;
  if (rate.dataSamplePoint) flags |= 1u << 2;
  u8(flags);
  if (rate.dataBitsPerSecond) u32Checked(*rate.dataBitsPerSecond, "data bit rate");
  if (rate.samplePoint) f64(*rate.samplePoint);
  if (rate.dataSamplePoint) f64(*rate.dataSamplePoint);
}

void ByteWriter::bitTimingSegments(const CANBitTimingSegments& segments) {
  u32Checked(segments.clockHz, "bit-timing clock");
  u32Checked(segments.brp, "bit-timing prescaler");
  u32Checked(segments.tseg1, "bit-timing tseg1");
  u32Checked(segments.tseg2, "bit-timing tseg2");
  u32Checked(segments.sjw, "bit-timing sjw");
}

// The nominal segments take five 32-bit fields, 20 bytes; the data segments follow only after a
// presence mark that is set.
void ByteWriter::bitTiming(const CANBitTiming& timing) {
  bitTimingSegments(timing.nominal);
  presence(timing.data.has_value());
  if (timing.data) bitTimingSegments(*timing.data);
}

// The enumerators' numeric values are the wire codes here and in the two methods below, so
// renumbering them changes the protocol and the upper bounds ByteReader tests.
void ByteWriter::busState(CANBusState state) { u8(static_cast<std::uint8_t>(state)); }
void ByteWriter::mode(CANMode value) { u8(static_cast<std::uint8_t>(value)); }
void ByteWriter::filterSupport(CANFilterSupport support) { u8(static_cast<std::uint8_t>(support)); }

void ByteWriter::errorKind(std::optional<CANStatusEvent::ErrorKind> kind) { u8(kind ? errorKindCode(*kind) : 0); }

// Three states share one byte: 0 for absent, 1 for true, 2 for false.
void ByteWriter::errorDirection(std::optional<bool> onTransmit) { u8(!onTransmit ? 0 : (*onTransmit ? 1 : 2)); }

// Each entry takes 9 bytes, the size ByteReader::filters passes to reserveFor; a changed layout
// needs that number changed too. An extended, inverted filter ends in flags 3.
void ByteWriter::filters(const std::vector<CANFilter>& list) {
  count(list.size());
  for (const auto& filter : list) {
    u32(filter.id);
    u32(filter.mask);
    u8(static_cast<std::uint8_t>((filter.extended ? 1 : 0) | (filter.inverted ? 2 : 0)));
  }
}

void ByteWriter::capabilities(const CANChannelCapabilities& caps) {
  std::uint8_t flags = 0;
  if (caps.bitrateIsConfigurable) flags |= 1u << 0;
  if (caps.supportsCANFD) flags |= 1u << 1;
  if (caps.reportsStatistics) flags |= 1u << 2;
  u8(flags);
  std::vector<CANMode> modes(caps.modes.begin(), caps.modes.end());
  // Sorting makes equal sets produce equal bytes, whatever order the container yields its modes
  // in.
  std::sort(modes.begin(), modes.end());
  u8(static_cast<std::uint8_t>(modes.size()));  // a set of at most three modes
  for (CANMode m : modes) mode(m);
  filterSupport(caps.filtering);
}

// One flags byte, 1 for a location and 2 for a serial number, announces both optional fields ahead
// of them. The capabilities come last, so a reader that has to replace them with defaults already
// holds everything else.
void ByteWriter::deviceInfo(const CANDeviceInfo& info) {
  string(info.name);
  string(info.model);
  u16(info.vendorID);
  u16(info.productID);
  u8(static_cast<std::uint8_t>((info.locationID ? 1 : 0) | (info.serialNumber ? 2 : 0)));
  if (info.locationID) u32(*info.locationID);
  if (info.serialNumber) string(*info.serialNumber);
  u64(info.handle);
  capabilities(info.capabilities);
}

void ByteWriter::deviceEvent(const CANDeviceEvent& event) {
  u8(event.kind == CANDeviceEvent::Kind::connected ? 0 : 1);
  deviceInfo(event.device);
}

void ByteWriter::statistics(const std::optional<CANChannelStats>& stats) {
  presence(stats.has_value());
  if (!stats) return;
  u64(stats->rxFrames);
  u64(stats->txFrames);
  f64(stats->rxFramesPerSecond);
  f64(stats->txFramesPerSecond);
  u64(stats->overruns);
  // The five counters travel together or not at all: a single nonzero one sends all five, and when
  // all are 0, bit 4 stays clear and their 40 bytes are left out.
  const bool counters = stats->busErrors != 0 || stats->arbitrationLosses != 0 || stats->errorWarnings != 0 ||
                        stats->errorPassives != 0 || stats->busOffs != 0;
  std::uint8_t flags = 0;
  if (stats->busLoad) flags |= 1u << 0;
  if (stats->busState) flags |= 1u << 1;
  if (stats->rxErrors) flags |= 1u << 2;
  if (stats->txErrors) flags |= 1u << 3;
  if (counters) flags |= 1u << 4;
  u8(flags);
  if (stats->busLoad) {
    f64(stats->busLoad->fraction);
    f64(stats->busLoad->bitsPerSecond);
    u8(stats->busLoad->source == CANBusLoadSource::hardware ? 1 : 0);
  }
  if (stats->busState) busState(*stats->busState);
  if (stats->rxErrors) i32Checked(*stats->rxErrors, "receive error counter");
  if (stats->txErrors) i32Checked(*stats->txErrors, "transmit error counter");
  if (counters) {
    u64(stats->busErrors);
    u64(stats->arbitrationLosses);
    u64(stats->errorWarnings);
    u64(stats->errorPassives);
    u64(stats->busOffs);
  }
}

// The codes are spelled out rather than cast from the enum, so reordering CANError::Kind leaves
// the wire unchanged; each code must match its case in ByteReader::canError. Only the detail a
// kind carries follows its code.
void ByteWriter::canError(const CANError& error) {
  using K = CANError::Kind;
  switch (error.kind) {
    case K::deviceNotFound: u8(0); return;
    case K::deviceInUse: u8(1); return;
    case K::openFailed: u8(2); u32(static_cast<std::uint32_t>(error.code)); return;
    case K::interfaceUnavailable: u8(3); string(error.reason); return;
    case K::transferFailed: u8(4); u32(static_cast<std::uint32_t>(error.code)); return;
    case K::timedOut: u8(5); return;
    case K::protocolError: u8(6); string(error.reason); return;
    case K::invalidFrame: u8(7); string(error.reason); return;
    case K::notSupported: u8(8); string(error.reason); return;
    case K::disconnected: u8(9); return;
    case K::unsupportedPlatform: u8(10); return;
    case K::permissionDenied: u8(11); string(error.reason); return;
    case K::bitrateNotSupported: u8(12); bitrate(error.bitrate); string(error.reason); return;
    case K::modeNotSupported: u8(13); mode(error.mode); string(error.reason); return;
  }
  refuse("unknown error kind");
}

// The ports are 64-bit in the struct but 16-bit on the wire, so 65536 is refused instead of
// wrapping to 0.
void ByteWriter::remoteBus(const RemoteBusSummary& bus) {
  string(bus.name);
  string(bus.host);
  u16Checked(bus.port, "port");
  u8(static_cast<std::uint8_t>(bus.transport));
  u16Checked(bus.localPort, "local port");
}

void ByteWriter::busStatus(const BusStatus& row) {
  u64(row.handle);
  string(row.name);
  boolean(row.onBus);
  mode(row.mode);
  presence(row.unreachable.has_value());
  if (row.unreachable) string(*row.unreachable);
  u8(static_cast<std::uint8_t>(row.reachability));
}

void ByteWriter::linkLoss(const std::optional<LinkLossRecord>& record) {
  presence(record.has_value());
  if (!record) return;
  // An out-of-range count is clamped instead of refused, so it cannot make the message fail:
  // 5000000000 goes out as 4294967295 and -1 as 0.
  const std::int64_t clamped =
      std::clamp<std::int64_t>(record->count, 0, static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()));
  u32(static_cast<std::uint32_t>(clamped));
  date(record->lastAt);
  string(record->lastReason);
}

// ByteReader::busHealthEntry reads these fields inline, so a change here belongs there as well.
void ByteWriter::busHealth(const BusHealth& health) {
  u8(static_cast<std::uint8_t>(health.severity));
  presence(health.summary.has_value());
  if (health.summary) string(*health.summary);
}

void ByteWriter::busHealthEntry(const BusHealthEntry& entry) {
  u64(entry.handle);
  string(entry.name);
  busHealth(entry.health);
}

void ByteWriter::transmitter(const PellixTransmitter& value) {
  u32(value.id);
  string(value.name);
  presence(value.processID.has_value());
  // The signed process ID is sent as its bit pattern, and ByteReader::transmitter takes it back
  // with i32.
  if (value.processID) u32(static_cast<std::uint32_t>(*value.processID));
}

// ---------------------------------------------------------------------------------------------
// ByteReader

void ByteReader::need(std::size_t n) const {
  // Runs before a read touches bytes_ or moves position_, so a fixed-width read that fails for
  // lack of bytes leaves the position where it was.
  if (remaining() < n) throw PellixProtocolError::truncated();
}

// Limits the reservation to what the remaining bytes could hold, since the announced count comes
// from the peer. With 65535 entries announced, 90 bytes left and 9 bytes each, room is made for
// 10. The max avoids a division by zero.
std::size_t ByteReader::reserveFor(std::size_t entries, std::size_t minBytes) const noexcept {
  return std::min(entries, remaining() / std::max<std::size_t>(minBytes, 1));
}

std::uint8_t ByteReader::u8() {
  need(1);
  return bytes_[position_++];
}

std::uint16_t ByteReader::u16() {
  need(2);
  const auto value = static_cast<std::uint16_t>((bytes_[position_] << 8) | bytes_[position_ + 1]);
  position_ += 2;
  return value;
}

std::uint32_t ByteReader::u32() {
  need(4);
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[position_ + i];
  position_ += 4;
  return value;
}

std::uint64_t ByteReader::u64() {
  need(8);
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | bytes_[position_ + i];
  position_ += 8;
  return value;
}

double ByteReader::f64() { return std::bit_cast<double>(u64()); }

// Returns a view into bytes_, not a copy, so it is valid only as long as the underlying buffer;
// string and frame copy out of it.
std::span<const std::uint8_t> ByteReader::take(std::size_t n) {
  need(n);
  auto part = bytes_.subspan(position_, n);
  position_ += n;
  return part;
}

std::string ByteReader::string() {
  const std::size_t n = u16();
  const auto part = take(n);
  std::string text(reinterpret_cast<const char*>(part.data()), part.size());
  // The text is already consumed when it is judged, so after invalidString the position stands
  // behind it and the next field can still be read.
  if (!isValidUTF8(text)) throw PellixProtocolError::invalidString();
  return text;
}

CANFrame ByteReader::frame() {
  const std::uint32_t id = u32();
  const std::uint8_t flags = u8();
  const std::size_t length = u8();
  // All announced bytes are consumed even when fewer are kept; otherwise the timestamp would be
  // read from the middle of the data.
  const auto data = take(length);
  std::optional<std::uint64_t> timestamp;
  if (flags & (1u << 5)) timestamp = u64();
  // The frame's constructor keeps at most 8 (classic) or 64 (FD) of the bytes.
  CANPayload payload;
  const std::size_t kept = std::min(data.size(), CANPayload::capacity);
  payload.resize(kept);
  if (kept > 0) std::memcpy(payload.data(), data.data(), kept);
  return CANFrame(id, (flags & 1u) != 0, (flags & 2u) != 0, (flags & 4u) != 0, (flags & 8u) != 0, (flags & 16u) != 0,
                  payload, timestamp);
}

CANStatusEvent ByteReader::statusEvent() {
  CANStatusEvent event;
  const std::uint8_t kind = u8();
  if (kind > 3) throw PellixProtocolError::unknownTag(kind);
  event.kind = static_cast<CANStatusEvent::Kind>(kind);
  const std::uint8_t flags = u8();
  if (flags & (1u << 0)) event.busState = busState();
  if (flags & (1u << 1)) event.rxErrors = i32();
  if (flags & (1u << 2)) event.txErrors = i32();
  event.receiveOverrun = (flags & (1u << 3)) != 0;
  if (flags & (1u << 4)) event.busLoad = f64();
  if (flags & (1u << 5)) event.timestamp = u64();
  if (flags & (1u << 6)) {
    // Only the notice is guarded: a failure in an earlier field still ends the whole read.
    try {
      event.notice = string();
    } catch (const PellixProtocolError&) {
      // An unreadable notice is dropped; the rest of the event stands.
    }
  }
  return event;
}

CANBitrate ByteReader::bitrate() {
  CANBitrate rate;
  rate.bitsPerSecond = u32();
  const std::uint8_t flags = u8();
  if (flags & (1u << 0)) rate.dataBitsPerSecond = u32();
  if (flags & (1u << 1)) rate.samplePoint = f64();
  if (flags & (1u << 2)) rate.dataSamplePoint = f64();
  return rate;
}

CANBitTimingSegments ByteReader::bitTimingSegments() {
  CANBitTimingSegments segments;
  segments.clockHz = u32();
  segments.brp = u32();
  segments.tseg1 = u32();
  segments.tseg2 = u32();
  segments.sjw = u32();
  return segments;
}

CANBitTiming ByteReader::bitTiming() {
  CANBitTiming timing;
  timing.nominal = bitTimingSegments();
  if (presence()) timing.data = bitTimingSegments();
  return timing;
}

CANBusState ByteReader::busState() {
  const std::uint8_t raw = u8();
  if (raw > 3) throw PellixProtocolError::unknownTag(raw);
  return static_cast<CANBusState>(raw);
}

CANMode ByteReader::mode() {
  const std::uint8_t raw = u8();
  if (raw > 2) throw PellixProtocolError::unknownTag(raw);
  return static_cast<CANMode>(raw);
}

CANFilterSupport ByteReader::filterSupport() {
  const std::uint8_t raw = u8();
  if (raw > 2) throw PellixProtocolError::unknownDiscriminator(raw);
  return static_cast<CANFilterSupport>(raw);
}

std::optional<CANStatusEvent::ErrorKind> ByteReader::errorKind() {
  const std::uint8_t raw = u8();
  // Undoes the shift of errorKindCode: 1...7 become enumerators 0...6. Zero and unknown codes both
  // read as no kind, without an error.
  if (raw < 1 || raw > 7) return std::nullopt;
  return static_cast<CANStatusEvent::ErrorKind>(raw - 1);
}

std::optional<bool> ByteReader::errorDirection() {
  const std::uint8_t raw = u8();
  if (raw == 1) return true;
  if (raw == 2) return false;
  return std::nullopt;
}

std::vector<CANFilter> ByteReader::filters() {
  const std::size_t n = u16();
  std::vector<CANFilter> list;
  list.reserve(reserveFor(n, 9));
  for (std::size_t i = 0; i < n; ++i) {
    CANFilter filter;
    filter.id = u32();
    filter.mask = u32();
    const std::uint8_t flags = u8();
    filter.extended = (flags & 1u) != 0;
    filter.inverted = (flags & 2u) != 0;
    list.push_back(filter);
  }
  return list;
}

CANChannelCapabilities ByteReader::capabilities() {
  CANChannelCapabilities caps;
  const std::uint8_t flags = u8();
  caps.bitrateIsConfigurable = (flags & 1u) != 0;
  caps.supportsCANFD = (flags & 2u) != 0;
  caps.reportsStatistics = (flags & 4u) != 0;
  const std::size_t n = u8();
  // Drops whatever the default value holds, so only the modes that were sent remain; a repeated
  // mode counts once.
  caps.modes.clear();
  for (std::size_t i = 0; i < n; ++i) caps.modes.insert(mode());
  caps.filtering = filterSupport();
  return caps;
}

CANDeviceInfo ByteReader::deviceInfo() {
  CANDeviceInfo info;
  info.name = string();
  info.model = string();
  info.vendorID = u16();
  info.productID = u16();
  const std::uint8_t flags = u8();
  if (flags & 1u) info.locationID = u32();
  if (flags & 2u) info.serialNumber = string();
  info.handle = u64();
  // Truncated bytes and unknown mode or filter codes all end in the defaults; modes read before
  // the failure are not kept.
  try {
    info.capabilities = capabilities();
  } catch (const PellixProtocolError&) {
    info.capabilities = CANChannelCapabilities{};  // an older or damaged peer: the defaults
  }
  return info;
}

std::optional<CANChannelStats> ByteReader::statistics() {
  if (!presence()) return std::nullopt;
  CANChannelStats stats;
  stats.rxFrames = u64();
  stats.txFrames = u64();
  stats.rxFramesPerSecond = f64();
  stats.txFramesPerSecond = f64();
  stats.overruns = u64();
  const std::uint8_t flags = u8();
  if (flags & (1u << 0)) {
    CANBusLoad load;
    load.fraction = f64();
    load.bitsPerSecond = f64();
    // Only 1 means hardware; any other source byte reads as estimated, without an error.
    load.source = u8() == 1 ? CANBusLoadSource::hardware : CANBusLoadSource::estimated;
    stats.busLoad = load;
  }
  if (flags & (1u << 1)) stats.busState = busState();
  if (flags & (1u << 2)) stats.rxErrors = i32();
  if (flags & (1u << 3)) stats.txErrors = i32();
  if (flags & (1u << 4)) {
    // A counter with fewer than 8 bytes left reads as 0 instead of throwing, so a message that
    // ends after three counters still decodes.
    auto counter = [this]() -> std::uint64_t { return remaining() >= 8 ? u64() : 0; };
    stats.busErrors = counter();
    stats.arbitrationLosses = counter();
    stats.errorWarnings = counter();
    stats.errorPassives = counter();
    stats.busOffs = counter();
  }
  return stats;
}

CANError ByteReader::canError() {
  const std::uint8_t code = u8();
  switch (code) {
    case 0: return CANError::deviceNotFound();
    case 1: return CANError::deviceInUse();
    case 2: return CANError::openFailed(i32());
    case 3: return CANError::interfaceUnavailable(string());
    case 4: return CANError::transferFailed(i32());
    case 5: return CANError::timedOut();
    case 6: return CANError::protocolError(string());
    case 7: return CANError::invalidFrame(string());
    case 8: return CANError::notSupported(string());
    case 9: return CANError::disconnected();
    case 10: return CANError::unsupportedPlatform();
    case 11: return CANError::permissionDenied(string());
    case 12: {
      // The rate is read into a local first: C++ leaves the order of argument evaluation open, so
      // two reads inside one call could take the reason's bytes first.
      const CANBitrate rate = bitrate();
      return CANError::bitrateNotSupported(rate, string());
    }
    case 13: {
      const CANMode m = mode();
      return CANError::modeNotSupported(m, string());
    }
    default: throw PellixProtocolError::unknownTag(code);
  }
}

RemoteBusSummary ByteReader::remoteBus() {
  RemoteBusSummary bus;
  bus.name = string();
  bus.host = string();
  bus.port = u16();
  const std::uint8_t transport = u8();
  const auto parsed = RemoteBusSummary::transportFromRaw(transport);
  if (!parsed) throw PellixProtocolError::unknownDiscriminator(transport);
  bus.transport = *parsed;
  bus.localPort = u16();
  return bus;
}

BusStatus ByteReader::busStatus() {
  BusStatus row;
  row.handle = u64();
  row.name = string();
  row.onBus = boolean();
  row.mode = mode();
  if (presence()) row.unreachable = string();
  const std::uint8_t reachability = u8();
  const auto parsed = busReachabilityFromRaw(reachability);
  if (!parsed) throw PellixProtocolError::unknownDiscriminator(reachability);
  row.reachability = *parsed;
  return row;
}

BusHealthEntry ByteReader::busHealthEntry() {
  BusHealthEntry entry;
  entry.handle = u64();
  entry.name = string();
  // A severity this side does not know reads as warning rather than failing the entry, so the bus
  // is neither lost from the list nor shown as ok.
  entry.health.severity = BusHealth::severityFromRaw(u8()).value_or(BusHealth::Severity::warning);
  if (presence()) entry.health.summary = string();
  return entry;
}

PellixTransmitter ByteReader::transmitter() {
  PellixTransmitter value;
  value.id = u32();
  value.name = string();
  if (presence()) value.processID = i32();
  return value;
}

}  // namespace PellixProtocol
