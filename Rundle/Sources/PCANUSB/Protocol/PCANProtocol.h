#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"

namespace PCANUSB {

using Bytes = std::vector<std::uint8_t>;

/// Constants of the classic PCAN-USB protocol: 16-byte commands on the command pipe, 64-byte
/// messages on the message pipe, little-endian fields.
namespace PCANProtocol {

/// Command function codes (the first byte of a command).
enum class Command : std::uint8_t {
  bitrate = 0x01,       ///< write BTR0/BTR1
  bus = 0x03,           ///< bus on/off (number 2), silent mode (number 3)
  deviceID = 0x04,      ///< read the device ID
  serialNumber = 0x06,  ///< read the serial number
  reg = 0x09,           ///< write a controller register
  externalVCC = 0x0A,   ///< switch the external supply
  errorFrames = 0x0B,   ///< choose the error records the adapter sends
  led = 0x0C,           ///< switch the LED
};

/// Command numbers (the second byte).
inline constexpr std::uint8_t numberGet = 1;
inline constexpr std::uint8_t numberSet = 2;
inline constexpr std::uint8_t numberSilentMode = 3;  ///< with `bus` only

/// The types of status records in a received message.
enum class RecordType : std::uint8_t { error = 1, analog = 2, busLoad = 3, timestamp = 4, busEvent = 5 };

/// The record type of a raw byte; none for 0 and anything above 5.
std::optional<RecordType> recordType(std::uint8_t raw) noexcept;

inline constexpr std::size_t commandSize = 16;
inline constexpr std::size_t commandArgumentLimit = 14;
inline constexpr std::size_t messageSize = 64;
inline constexpr std::size_t replySize = 16;
inline constexpr std::int64_t clockHz = 8000000;

/// The controller's mode register and the first acceptance code and mask registers.
inline constexpr std::uint8_t modeRegister = 0;
inline constexpr std::uint8_t acceptanceCodeRegister = 16;
inline constexpr std::uint8_t acceptanceMaskRegister = 20;

/// The error records asked for at start.
inline constexpr std::uint8_t errorRecordSelection = 0x06;

}  // namespace PCANProtocol

/// Builders of the commands the driver sends.
namespace PCANCommand {

/// One 16-byte command: function, number, then the arguments (at most 14), zero-padded. More than
/// 14 arguments is a programming error (std::invalid_argument).
Bytes frame(PCANProtocol::Command command, std::uint8_t number, std::span<const std::uint8_t> args = {});
Bytes frame(PCANProtocol::Command command, std::uint8_t number, std::initializer_list<std::uint8_t> args);

Bytes busOff();
Bytes busOn();
/// Silent mode: 0 normal, 1 listen-only.
Bytes silentMode(std::uint8_t raw);
Bytes controllerMode(std::uint8_t value);
/// BTR1 (the low byte of the word) first, then BTR0.
Bytes bitrate(std::uint16_t btr0btr1);
Bytes errorRecords(std::uint8_t selection);
Bytes externalVCC(bool on);
Bytes writeRegister(std::uint8_t reg, std::uint8_t value);
Bytes readSerialNumber();
Bytes readDeviceID();
Bytes led(bool on);

/// The four register bytes of an acceptance identifier or mask.
std::array<std::uint8_t, 4> packAcceptance(std::uint32_t value, bool extended) noexcept;
/// The eight register writes of one acceptance filter: code registers 16-19, then the complement
/// of the mask in registers 20-23 (a 1 there lets that bit differ).
std::vector<Bytes> setAcceptanceFilter(std::uint32_t code, std::uint32_t mask, bool extended);

/// The u32 at offset 2 of a reply of at least 6 bytes.
std::optional<std::uint32_t> parseSerialNumber(std::span<const std::uint8_t> reply) noexcept;
/// The byte at offset 2 of a reply of at least 3 bytes.
std::optional<std::uint8_t> parseDeviceID(std::span<const std::uint8_t> reply) noexcept;

}  // namespace PCANCommand

/// The BTR0/BTR1 word (BTR0 in the high byte) of one of the fourteen classic rates the adapter's
/// 8 MHz controller runs at; none for any other rate and for every CAN FD rate.
std::optional<std::uint16_t> pcanBTR0BTR1(const CANCore::CANBitrate& rate) noexcept;

/// The segments a BTR0/BTR1 word sets at the 8 MHz clock.
CANCore::CANBitTimingSegments pcanSegments(std::uint16_t btr0btr1) noexcept;

}  // namespace PCANUSB
