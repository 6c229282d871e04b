/*
 * Builds the 16-byte commands, parses the serial number and device ID replies, and maps bit rates
 * to controller timing. The builders go through frame(), which lays out function, number and
 * arguments; the acceptance filter is a series of register writes built the same way. Nothing here
 * does I/O or keeps state: callers send the returned bytes and pass the replies back in.
 */
#include "PCANUSB/Protocol/PCANProtocol.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace PCANUSB {

namespace PCANProtocol {

// The range check comes before the cast, so the switch in PCANDecoder sees just the five named
// values.
std::optional<RecordType> recordType(std::uint8_t raw) noexcept {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<RecordType>(raw);
}

}  // namespace PCANProtocol

namespace PCANCommand {

using PCANProtocol::Command;

Bytes frame(Command command, std::uint8_t number, std::span<const std::uint8_t> args) {
  // 14 is what remains of 16 after function and number; a longer list would make std::copy write
  // past the end of out.
  if (args.size() > PCANProtocol::commandArgumentLimit) {
    throw std::invalid_argument("a PCAN-USB command takes at most 14 argument bytes");
  }
  Bytes out(PCANProtocol::commandSize, 0);
  out[0] = static_cast<std::uint8_t>(command);
  out[1] = number;
  std::copy(args.begin(), args.end(), out.begin() + 2);
  return out;
}

Bytes frame(Command command, std::uint8_t number, std::initializer_list<std::uint8_t> args) {
  return frame(command, number, std::span<const std::uint8_t>(args.begin(), args.size()));
}

Bytes busOff() { return frame(Command::bus, PCANProtocol::numberSet, {0x00}); }
Bytes busOn() { return frame(Command::bus, PCANProtocol::numberSet, {0x01}); }
Bytes silentMode(std::uint8_t raw) { return frame(Command::bus, PCANProtocol::numberSilentMode, {raw}); }
Bytes controllerMode(std::uint8_t value) {
  return frame(Command::reg, PCANProtocol::numberSet, {PCANProtocol::modeRegister, value});
}
// 500000 bit/s has the word 0x001C, sent as 0x1C, 0x00.
Bytes bitrate(std::uint16_t btr0btr1) {
  return frame(Command::bitrate, PCANProtocol::numberSet,
               {static_cast<std::uint8_t>(btr0btr1 & 0xFF), static_cast<std::uint8_t>(btr0btr1 >> 8)});
}
Bytes errorRecords(std::uint8_t selection) { return frame(Command::errorFrames, PCANProtocol::numberSet, {selection}); }
Bytes externalVCC(bool on) {
  return frame(Command::externalVCC, PCANProtocol::numberSet, {static_cast<std::uint8_t>(on ? 1 : 0)});
}
Bytes writeRegister(std::uint8_t reg, std::uint8_t value) {
  return frame(Command::reg, PCANProtocol::numberSet, {reg, value});
}
Bytes readSerialNumber() { return frame(Command::serialNumber, PCANProtocol::numberGet); }
Bytes readDeviceID() { return frame(Command::deviceID, PCANProtocol::numberGet); }
Bytes led(bool on) { return frame(Command::led, PCANProtocol::numberSet, {static_cast<std::uint8_t>(on ? 1 : 0)}); }

// Left-aligns the identifier across the four bytes, highest bits first: standard 0x123 gives 24 60
// 00 00, extended 0x1FFFFFFF gives FF FF FF F8.
std::array<std::uint8_t, 4> packAcceptance(std::uint32_t value, bool extended) noexcept {
  auto low = [](std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  if (extended) return {low(value >> 21), low(value >> 13), low(value >> 5), low(value << 3)};
  return {low(value >> 3), low(value << 5), 0, 0};
}

std::vector<Bytes> setAcceptanceFilter(std::uint32_t code, std::uint32_t mask, bool extended) {
  const auto codeBytes = packAcceptance(code, extended);
  const auto maskBytes = packAcceptance(mask, extended);
  std::vector<Bytes> commands;
  commands.reserve(8);
  for (std::uint8_t i = 0; i < 4; ++i) {
    commands.push_back(writeRegister(static_cast<std::uint8_t>(PCANProtocol::acceptanceCodeRegister + i), codeBytes[i]));
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    // The complement turns the bits that must match into 0. A standard mask of 0x7FF packs to FF
    // E0 00 00 and is written as 00 1F FF FF, so the positions below the identifier are ignored.
    commands.push_back(writeRegister(static_cast<std::uint8_t>(PCANProtocol::acceptanceMaskRegister + i),
                                     static_cast<std::uint8_t>(~maskBytes[i])));
  }
  return commands;
}

// A reply that is too short yields no value, which stays distinct from a serial number of 0.
std::optional<std::uint32_t> parseSerialNumber(std::span<const std::uint8_t> reply) noexcept {
  if (reply.size() < 6) return std::nullopt;
  return static_cast<std::uint32_t>(reply[2]) | static_cast<std::uint32_t>(reply[3]) << 8 |
         static_cast<std::uint32_t>(reply[4]) << 16 | static_cast<std::uint32_t>(reply[5]) << 24;
}

std::optional<std::uint8_t> parseDeviceID(std::span<const std::uint8_t> reply) noexcept {
  if (reply.size() < 3) return std::nullopt;
  return reply[2];
}

}  // namespace PCANCommand

namespace {

struct RateWord {
  std::int64_t bitsPerSecond;
  std::uint16_t word;
};

// Rates that do not divide evenly are stored rounded down, such as 33333 for 8 MHz / 240, and the
// lookup needs an exact match.
constexpr std::array<RateWord, 14> rateWords{{
    {5000, 0x7F7F},
    {10000, 0x672F},
    {20000, 0x532F},
    {33333, 0x8B2F},
    {47619, 0x1414},
    {50000, 0x472F},
    {83333, 0x852B},
    {95238, 0xC34E},
    {100000, 0x432F},
    {125000, 0x031C},
    {250000, 0x011C},
    {500000, 0x001C},
    {800000, 0x0016},
    {1000000, 0x0014},
}};

}  // namespace

std::optional<std::uint16_t> pcanBTR0BTR1(const CANCore::CANBitrate& rate) noexcept {
  if (rate.isFD()) return std::nullopt;
  for (const auto& entry : rateWords) {
    if (entry.bitsPerSecond == rate.bitsPerSecond) return entry.word;
  }
  return std::nullopt;
}

// Each field holds its value less one, hence the + 1. For 0x001C: brp 1, tseg1 13, tseg2 2, sjw 1;
// with the one sync quantum a bit lasts 16 quanta, and 8 MHz / 16 = 500 kbit/s.
CANCore::CANBitTimingSegments pcanSegments(std::uint16_t word) noexcept {
  CANCore::CANBitTimingSegments segments;
  segments.clockHz = PCANProtocol::clockHz;
  segments.brp = ((word >> 8) & 0x3F) + 1;
  segments.tseg1 = (word & 0x0F) + 1;
  segments.tseg2 = ((word >> 4) & 0x07) + 1;
  segments.sjw = ((word >> 14) & 0x03) + 1;
  return segments;
}

}  // namespace PCANUSB
