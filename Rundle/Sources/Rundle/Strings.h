/*
 * Holds the English texts for the missing-driver error and the discovery hints, with the domain
 * passed along to CANLocalization. Placeholders have to agree in type and position with the
 * arguments given in openChannel and CANDiscoveryHint::message.
 */
#pragma once

#include <string_view>

namespace Rundle::Strings {

/// The module's text domain.
inline constexpr std::string_view domain = "Rundle_Rundle";

// Takes the vendor, then the product.
inline constexpr std::string_view noDriverFormat = "no driver for USB %04X:%04X";

// The placeholder takes the device list, such as "USB 0483:DF11, location 0x00000001".
inline constexpr std::string_view stm32One = "an STM32 is attached in DFU (firmware-update) mode (%@).";
inline constexpr std::string_view stm32Several = "%1$d STM32s are attached in DFU (firmware-update) mode (%2$@).";
// Has no placeholders: message() fetches it with text() and appends it after a blank.
inline constexpr std::string_view stm32Explanation =
    "If that is your adapter, it is running its ROM bootloader and exposes no CAN interface until it leaves DFU — "
    "finish or redo the firmware update, then unplug it and plug it back in without BOOT0 or the DFU button held. "
    "This is a guess, not an identification: a device in DFU publishes nothing that says what board it is, so a "
    "Nucleo, printer board, flight controller or keyboard looks exactly the same from here. If it is one of those, "
    "it is unrelated to CAN and this hint explains nothing.";

// Takes the same arguments as its STM32 counterpart, so message() can switch texts by kind alone.
inline constexpr std::string_view ch340One = "a CH340 USB-serial bridge is attached (%@).";
inline constexpr std::string_view ch340Several = "%1$d CH340 USB-serial bridges are attached (%2$@).";
inline constexpr std::string_view ch340Explanation =
    "If that is your adapter, it is most likely an SLCAN-style clone — it may work fine, but Rundle has no driver "
    "for it, so there is nothing to fix at your end and no bit rate or wiring to check. This is a guess, not an "
    "identification: the CH340 is a generic serial bridge used in Arduino clones, USB-serial cables and many "
    "devices with no CAN in them at all. If it is one of those, it is unrelated to CAN and this hint explains "
    "nothing.";

}  // namespace Rundle::Strings
