#pragma once
// The two text forms of CAN traffic that belong to the command-line tool: the "id#data" frame
// syntax `send` reads, and the status line `dump` prints for a controller status event.

#include <optional>
#include <string>
#include <string_view>

#include "CANCore/CANFrame.h"

namespace PellixCLI {

/// The frame an "id#data" text describes, or nothing when the text is not a valid frame.
///   identifier: optional "x"/"X" (forces a 29-bit identifier), then hexadecimal digits;
///               a value of 0x800 or more is extended by itself; extended values stop below
///               0x20000000.
///   "#":        only the first one separates; without it the frame has no data.
///   data:       "R"/"r" for a remote frame, else pairs of hexadecimal digits (the frame keeps the
///               first eight bytes).
/// Numbers follow the usual unsigned parse: an optional "+", a "-" only before a zero value.
std::optional<CANCore::CANFrame> parseFrame(std::string_view text);

/// "status: error-passive  rx 128 tx 0", plus "\n         note: <notice>" when the event carries
/// a notice. No final line feed.
std::string describe(const CANCore::CANStatusEvent& event);

}  // namespace PellixCLI
