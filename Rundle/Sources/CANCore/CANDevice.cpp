/*
 * Holds the device description and decides whether a typed selector names it. Selector, name and
 * serial number are lower-cased before comparing, and the location ID is rendered in lower-case
 * hex to fit.
 */
#include "CANCore/CANDevice.h"


namespace CANCore {

namespace {

// ASCII lower-casing; other bytes (UTF-8 sequences included) are kept as they are.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lowerHex(std::uint32_t value, std::size_t minDigits) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Takes the lowest four bits each round and puts the digit in front. Testing at the end makes
  // zero yield "0" rather than an empty text.
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (out.size() < minDigits) out.insert(0, minDigits - out.size(), '0');
  return out;
}

}  // namespace

CANDeviceInfo::CANDeviceInfo(std::string name, std::string model, std::uint16_t vendorID, std::uint16_t productID,
                             std::optional<std::uint32_t> locationID, std::optional<std::string> serialNumber,
                             std::uint64_t handle, CANChannelCapabilities capabilities)
    : name(std::move(name)),
      model(std::move(model)),
      vendorID(vendorID),
      productID(productID),
      locationID(locationID),
      serialNumber(std::move(serialNumber)),
      handle(handle),
      capabilities(std::move(capabilities)) {}

bool CANDeviceInfo::matches(std::string_view selector) const {
  const std::string wanted = lowered(selector);
  if (wanted == lowered(name)) return true;
  if (serialNumber && wanted == lowered(*serialNumber)) return true;
  if (!locationID) return false;
  const std::uint32_t location = *locationID;
  const std::string padded = lowerHex(location, 8);
  // Location 0x00100000 answers to "00100000", "0x00100000", "100000" and "0010". The selector is
  // already lower-cased, so "0X" works as well.
  return wanted == padded || wanted == "0x" + padded || wanted == lowerHex(location, 1) ||
         wanted == lowerHex(location >> 16, 4);
}

}  // namespace CANCore
