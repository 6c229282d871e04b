/*
 * Holds the fixed timing table and builds and reads the bytes of the wire format. A rate is looked
 * up as a table entry, which the open command packs together with the mode flags. The command
 * builders all go through message(), which alone sets the markers and the position of the data.
 * Nothing here does I/O or keeps state between calls.
 */
#include "Korlan/Protocol/KorlanProtocol.h"

#include <algorithm>
#include <stdexcept>

namespace Korlan {

namespace {

// Pairs a rate with brp, tseg1, tseg2 and sjw, in that order. An entry must satisfy 32 MHz / (brp
// * (1 + tseg1 + tseg2)) = rate: 4 * 16 = 64 gives 500000, and 2 * 20 = 40 gives 800000.
struct TableEntry {
  std::int64_t bitsPerSecond;
  KorlanBitTiming timing;
};

// 32 MHz: 16 quanta per bit everywhere except 800 kbit/s, which needs 20.
constexpr std::array<TableEntry, 9> timingTable{{
    {10000, {200, 13, 2, 1}},
    {20000, {100, 13, 2, 1}},
    {50000, {40, 13, 2, 1}},
    {100000, {20, 13, 2, 1}},
    {125000, {16, 13, 2, 1}},
    {250000, {8, 13, 2, 1}},
    {500000, {4, 13, 2, 1}},
    {800000, {2, 16, 3, 1}},
    {1000000, {2, 13, 2, 1}},
}};

}  // namespace

CANCore::CANBitTiming KorlanBitTiming::bitTiming() const {
  return CANCore::CANBitTiming(CANCore::CANBitTimingSegments{KorlanProtocol::clockHz, brp, tseg1, tseg2, sjw});
}

std::optional<KorlanBitTiming> korlanBitTiming(const CANCore::CANBitrate& rate) noexcept {
  // Checked first, because a rate with a data phase could otherwise match on its nominal part,
  // such as 500000.
  if (rate.dataBitsPerSecond) return std::nullopt;
  for (const auto& entry : timingTable) {
    if (entry.bitsPerSecond == rate.bitsPerSecond) return entry.timing;
  }
  return std::nullopt;
}

std::uint32_t KorlanProtocol::openFlags(CANCore::CANMode mode) noexcept {
  switch (mode) {
    case CANCore::CANMode::normal: return 8;
    case CANCore::CANMode::listenOnly: return 9;
    case CANCore::CANMode::loopback: return 10;
  }
  // Reached only by a value outside the listed modes, which is then opened as normal.
  return 8;
}

bool KorlanProtocol::isAcceptingReply(std::span<const std::uint8_t> reply) noexcept {
  // The size test comes first so that a short or empty reply counts as a refusal and is not read
  // past its end.
  return reply.size() >= 4 && reply[0] == commandStart && reply[3] == 0x00;
}

std::uint32_t KorlanProtocol::readBE32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  // Each byte is widened before the shift; a plain byte would be promoted to signed int, and 0x80
  // or more would reach the sign bit.
  return (static_cast<std::uint32_t>(bytes[at]) << 24) | (static_cast<std::uint32_t>(bytes[at + 1]) << 16) |
         (static_cast<std::uint32_t>(bytes[at + 2]) << 8) | static_cast<std::uint32_t>(bytes[at + 3]);
}

void KorlanProtocol::writeBE32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
  bytes[at] = static_cast<std::uint8_t>(value >> 24);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
  bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 3] = static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> KorlanCommand::message(KorlanProtocol::Command command, std::uint8_t opt1,
                                                 std::uint8_t opt2, std::span<const std::uint8_t> data) {
  // Data starts at byte 5, so an eleventh byte would land on byte 15, the place of the end marker.
  if (data.size() > KorlanProtocol::commandDataSize) {
    throw std::invalid_argument("a Korlan command carries at most 10 data bytes");
  }
  std::vector<std::uint8_t> out(KorlanProtocol::commandSize, 0);
  out[0] = KorlanProtocol::commandStart;
  out[2] = static_cast<std::uint8_t>(command);
  out[3] = opt1;
  out[4] = opt2;
  std::copy(data.begin(), data.end(), out.begin() + 5);
  out[15] = KorlanProtocol::commandEnd;
  return out;
}

std::vector<std::uint8_t> KorlanCommand::open(const KorlanBitTiming& timing, std::uint32_t flags) {
  std::array<std::uint8_t, KorlanProtocol::commandDataSize> data{};
  data[0] = timing.tseg1;
  data[1] = timing.tseg2;
  data[2] = timing.sjw;
  // The divider needs two bytes, high byte first: 200 becomes 00 C8. For 500 kbit/s in normal mode
  // the whole data block is 0D 02 01 00 04 00 00 00 08 00.
  data[3] = static_cast<std::uint8_t>(timing.brp >> 8);
  data[4] = static_cast<std::uint8_t>(timing.brp);
  KorlanProtocol::writeBE32(data, 5, flags);
  return message(KorlanProtocol::Command::open, 9, 0, data);
}

std::vector<std::uint8_t> KorlanCommand::setMaskFilter(std::uint32_t code, std::uint32_t mask, bool extended) {
  std::array<std::uint8_t, KorlanProtocol::commandDataSize> data{};
  KorlanProtocol::writeBE32(data, 0, code);
  KorlanProtocol::writeBE32(data, 4, mask);
  // The identifier format travels in option 1 and not as a bit of the code or the mask.
  return message(KorlanProtocol::Command::setMaskFilter, extended ? 1 : 0, 0, data);
}

std::vector<std::uint8_t> KorlanCommand::close() { return message(KorlanProtocol::Command::close); }

}  // namespace Korlan
