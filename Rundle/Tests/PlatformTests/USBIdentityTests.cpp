/*
 * Pins down how a USB device's bus, address and port path become handles, location IDs and short
 * device names, and which sysfs names yield a port path at all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Platform/USBIdentity.h"

namespace {

using Platform::usbDeviceName;
using Platform::usbHandle;
using Platform::usbLocationID;
using Platform::usbPortPath;
using Ports = std::vector<std::uint8_t>;

// The bus fills the upper 32 bits and the address the lower 32; the all-ones case shows that
// neither half is cut short.
TEST(USBIdentity, HandleIsBusAndAddress) {
  EXPECT_EQ(usbHandle(1, 3), 0x0000000100000003ull);
  EXPECT_EQ(usbHandle(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFFFFFFFFFull);
}

struct LocationCase {
  std::uint32_t bus;
  Ports ports;
  std::uint32_t location;
};

// After the bus byte come six nibbles, the port nearest the root first: bus 1 with ports 4 and 1
// gives 01, 4, 1 and four zeros, 0x01410000.
TEST(USBIdentity, LocationIDNibbles) {
  const std::vector<LocationCase> cases{
      {1, {}, 0x01000000},
      {1, {2}, 0x01200000},
      {1, {4, 1}, 0x01410000},
      {2, {1, 2, 3, 4, 5, 6}, 0x02123456},
      {2, {1, 2, 3, 4, 5, 6, 7}, 0x02123456},  // deeper levels do not fit
      {3, {16, 200}, 0x03FF0000},               // ports above 15 clamp
      {0x1FF, {1}, 0xFF100000},                 // the bus keeps its low byte
  };
  for (const auto& c : cases) EXPECT_EQ(usbLocationID(c.bus, c.ports), c.location) << c.bus;
}

// Refused are names without a bus-port form, a colon suffix, an empty part on either side of the
// dash or between dots, and port 300, which exceeds a byte.
TEST(USBIdentity, PortPathFromTheSysfsName) {
  EXPECT_EQ(usbPortPath("1-2"), (Ports{2}));
  EXPECT_EQ(usbPortPath("3-4.1.7"), (Ports{4, 1, 7}));
  EXPECT_EQ(usbPortPath("usb1"), std::nullopt);
  EXPECT_EQ(usbPortPath("1-2:1.0"), std::nullopt);
  EXPECT_EQ(usbPortPath("1-"), std::nullopt);
  EXPECT_EQ(usbPortPath("-2"), std::nullopt);
  EXPECT_EQ(usbPortPath("1-2..3"), std::nullopt);
  EXPECT_EQ(usbPortPath("1-300"), std::nullopt);
}

// The suffix is the upper 16 bits as four hex digits, so 0x14123456 gives 1412. Location 0 still
// prints 0000, whereas no location leaves the bare prefix.
TEST(USBIdentity, DeviceNames) {
  EXPECT_EQ(usbDeviceName("cnbl", 0x01200000), "cnbl0120");
  EXPECT_EQ(usbDeviceName("cnbl", 0x14123456), "cnbl1412");
  EXPECT_EQ(usbDeviceName("korl", std::nullopt), "korl");
  EXPECT_EQ(usbDeviceName("pcan", 0), "pcan0000");
  // Lower-case hexadecimal: port 11 of bus 1, and ports 10 to 15 below it.
  EXPECT_EQ(usbDeviceName("cnbl", usbLocationID(1, Ports{11})), "cnbl01b0");
  EXPECT_EQ(usbDeviceName("pcan", 0xABCDEF12), "pcanabcd");
  EXPECT_EQ(usbDeviceName("korl", usbLocationID(0x2A, Ports{15, 12})), "korl2afc");
  // Two adapters deep in one branch share the upper 16 bits, so the name.
  EXPECT_EQ(usbDeviceName("cnbl", 0x01412300), usbDeviceName("cnbl", 0x01412400));
}

}  // namespace
