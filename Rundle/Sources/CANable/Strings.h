/*
 * Holds the English notice texts that CANableDevice::startDevice passes to CANLocalization
 * together with the domain.
 */
#pragma once

#include <string_view>

namespace CANable::Strings {

/// The module's text domain.
inline constexpr std::string_view domain = "Rundle_CANable";

// Added when the feature bits lack bus-error reporting, whatever the mode.
inline constexpr std::string_view berrNotice =
    "this firmware does not advertise gs_usb BERR_REPORTING, so it may report no bus errors — though some "
    "firmware reports them anyway, and the feature bit does not predict which you have. If no error events "
    "arrive, an unacknowledged transmission will look like silence";
// The placeholder receives the name of the requested mode and has to stay in the text.
inline constexpr std::string_view unverifiableModeFormat =
    "%@ was requested and this device advertises it, but gs_usb firmware exists that advertises the bit and "
    "ignores it (measured on a 170 MHz STM32G4 board), and nothing on the USB link reports back which you have.";
inline constexpr std::string_view unverifiableListenOnly =
    "If it is ignored here, this channel would acknowledge frames it is only meant to observe.";
inline constexpr std::string_view unverifiableLoopback =
    "If it is ignored here, frames meant to stay internal would reach the bus.";
// Ends the mode notice, after the format text and one of the two sentences above; startDevice puts
// the spaces between them, so the parts carry none at their ends.
inline constexpr std::string_view unverifiableConfirm = "Confirm with a second node if it matters";

}  // namespace CANable::Strings
