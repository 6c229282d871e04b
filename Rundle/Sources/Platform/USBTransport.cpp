/*
 * Maps the traffic of three CAN adapter families onto fixed endpoints of a LibUSBDevice. Each
 * transport opens its own device in the constructor and forwards calls with an endpoint or request
 * type, passing the bytes through unchanged. Writes, control requests and command reads are
 * bounded by a time-out, while frame and message reads wait until data, a stop request or a
 * failure ends them. Device errors reach the caller as they are, except a time-out while looking
 * for a stale Korlan reply.
 */
#include "Platform/USBTransport.h"

#include <array>

#include "CANCore/CANError.h"
#include "Platform/LibUSBDevice.h"

namespace Platform {
namespace {

// In the USB request type, bit 7 is the direction, bits 6 and 5 the type (2 is vendor) and the low
// bits the recipient (1 is interface). So 0x41 is 2 << 5 | 1, and 0xC1 adds 0x80 for device to
// host.
constexpr std::uint8_t requestTypeVendorOut = 0x41;  // host to device, vendor, interface
constexpr std::uint8_t requestTypeVendorIn = 0xC1;   // device to host, vendor, interface

// Opening fails unless the device has each endpoint listed for its transport. Bit 7 marks the IN
// direction. The methods below repeat these numbers as literals, so a change there must be made
// here too for the check to cover it.
constexpr std::array<std::uint8_t, 2> canableEndpoints{0x02, 0x81};
constexpr std::array<std::uint8_t, 4> pcanEndpoints{0x01, 0x81, 0x02, 0x82};
constexpr std::array<std::uint8_t, 4> korlanEndpoints{0x04, 0x83, 0x02, 0x81};

}  // namespace

// --- gs_usb ---------------------------------------------------------------------------------

CANableUSBTransport::CANableUSBTransport(std::uint16_t vendorID, std::uint16_t productID,
                                         std::optional<std::uint32_t> locationID, USBTimeouts timeouts)
    : device_(std::make_unique<LibUSBDevice>(vendorID, productID, locationID, canableEndpoints)),
      timeouts_(timeouts) {}

CANableUSBTransport::~CANableUSBTransport() { close(); }

void CANableUSBTransport::controlOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                     std::span<const std::uint8_t> data) {
  // The 0 asks for no reply bytes, and the returned vector is dropped.
  device_->deviceRequest(requestTypeVendorOut, request, value, index, data, 0, timeouts_.transfer);
}

Bytes CANableUSBTransport::controlIn(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                                     std::size_t length) {
  // The length is an upper limit, so the reply may be shorter.
  return device_->deviceRequest(requestTypeVendorIn, request, value, index, {}, length, timeouts_.transfer);
}

void CANableUSBTransport::sendFrame(std::span<const std::uint8_t> data) {
  device_->write(0x02, data, timeouts_.transfer);
}

Bytes CANableUSBTransport::receiveFrame(std::size_t maxLength, std::stop_token stop) {
  // A stop request surfaces as Platform::OperationCancelled, which a reading loop must handle
  // apart from CANException.
  return device_->cancellableRead(0x81, maxLength, std::move(stop));
}

void CANableUSBTransport::close() noexcept { device_->close(); }

// --- PCAN-USB --------------------------------------------------------------------------------

IOUSBHostTransport::IOUSBHostTransport(std::uint16_t vendorID, std::uint16_t productID,
                                       std::optional<std::uint32_t> locationID, USBTimeouts timeouts)
    : device_(std::make_unique<LibUSBDevice>(vendorID, productID, locationID, pcanEndpoints)), timeouts_(timeouts) {}

IOUSBHostTransport::~IOUSBHostTransport() { close(); }

void IOUSBHostTransport::sendCommand(std::span<const std::uint8_t> data) {
  device_->write(0x01, data, timeouts_.transfer);
}
Bytes IOUSBHostTransport::receiveCommand(std::size_t maxLength) {
  return device_->read(0x81, maxLength, timeouts_.transfer);
}
// Messages use endpoints 0x02 and 0x82, separate from the command pair 0x01 and 0x81.
void IOUSBHostTransport::sendMessage(std::span<const std::uint8_t> data) {
  device_->write(0x02, data, timeouts_.transfer);
}
Bytes IOUSBHostTransport::receiveMessage(std::size_t maxLength, std::stop_token stop) {
  return device_->cancellableRead(0x82, maxLength, std::move(stop));
}
void IOUSBHostTransport::close() noexcept { device_->close(); }

// --- Korlan USB2CAN --------------------------------------------------------------------------

KorlanUSBTransport::KorlanUSBTransport(std::uint16_t vendorID, std::uint16_t productID,
                                       std::optional<std::uint32_t> locationID, USBTimeouts timeouts)
    : device_(std::make_unique<LibUSBDevice>(vendorID, productID, locationID, korlanEndpoints)),
      timeouts_(timeouts) {}

KorlanUSBTransport::~KorlanUSBTransport() { close(); }

// Commands leave on 0x04 but their replies arrive on 0x83, so the IN endpoint cannot be derived by
// setting bit 7 of the OUT one.
void KorlanUSBTransport::sendCommand(std::span<const std::uint8_t> data) {
  device_->write(0x04, data, timeouts_.transfer);
}
Bytes KorlanUSBTransport::receiveCommand(std::size_t maxLength) {
  return device_->read(0x83, maxLength, timeouts_.transfer);
}
// Reads the command reply endpoint with the drain time-out in place of the transfer one. Each call
// takes the result of one read, so emptying the endpoint means repeating until nothing is
// returned.
std::optional<Bytes> KorlanUSBTransport::receiveStaleCommandReply(std::size_t maxLength) {
  try {
    return device_->read(0x83, maxLength, timeouts_.drain);
  } catch (const CANCore::CANException& e) {
    // Only a time-out means that no reply was waiting. Other errors, such as a disconnect, are
    // thrown on so that they do not pass for an empty endpoint.
    if (e.error().kind == CANCore::CANError::Kind::timedOut) return std::nullopt;
    throw;
  }
}
void KorlanUSBTransport::sendMessage(std::span<const std::uint8_t> data) {
  device_->write(0x02, data, timeouts_.transfer);
}
Bytes KorlanUSBTransport::receiveMessage(std::size_t maxLength, std::stop_token stop) {
  return device_->cancellableRead(0x81, maxLength, std::move(stop));
}
void KorlanUSBTransport::close() noexcept { device_->close(); }

}  // namespace Platform
