/*
 * Checks the hints that explain why no CAN adapter shows up although a related USB device is
 * attached. The first tests feed hand-made identities to the classification, the message text and
 * the choice of a single hint. The last one runs the same logic from end to end, with
 * AnyCANMonitor scanning devices that UsbTestbed emulates. Messages are compared in full, so a
 * change of wording has to be repeated here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Rundle/AnyCANMonitor.h"
#include "Rundle/CANDiscoveryHint.h"
#include "Rundle/USBDeviceScan.h"
#include "UsbTestbed.h"

namespace {

using PlatformTesting::UsbTestbed;
using Rundle::AnyCANMonitor;
using Rundle::CANDiscoveryHint;
using Rundle::USBDeviceIdentity;
using Rundle::USBDeviceScan;

// Both explanations follow the device-specific first sentence and stay the same for one device or
// several.
const std::string stm32Explanation =
    "If that is your adapter, it is running its ROM bootloader and exposes no CAN interface until it leaves DFU — "
    "finish or redo the firmware update, then unplug it and plug it back in without BOOT0 or the DFU button held. "
    "This is a guess, not an identification: a device in DFU publishes nothing that says what board it is, so a "
    "Nucleo, printer board, flight controller or keyboard looks exactly the same from here. If it is one of those, "
    "it is unrelated to CAN and this hint explains nothing.";
const std::string ch340Explanation =
    "If that is your adapter, it is most likely an SLCAN-style clone — it may work fine, but Rundle has no driver "
    "for it, so there is nothing to fix at your end and no bit rate or wiring to check. This is a guess, not an "
    "identification: the CH340 is a generic serial bridge used in Arduino clones, USB-serial cables and many "
    "devices with no CAN in them at all. If it is one of those, it is unrelated to CAN and this hint explains "
    "nothing.";

// The korlan entry shares vendor 0x0483 with the DFU boards and differs only in product, so a
// match on the vendor alone would fail these tests.
const USBDeviceIdentity dfuA{0x0483, 0xDF11, 0x01200000};
const USBDeviceIdentity dfuB{0x0483, 0xDF11, 0x01410000};
const USBDeviceIdentity dfuNoLocation{0x0483, 0xDF11, std::nullopt};
const USBDeviceIdentity ch340{0x1A86, 0x7523, 0x14100000};
const USBDeviceIdentity korlan{0x0483, 0x1234, 0x01300000};

// Devices of one kind merge into one hint and keep their list order, dfuB before dfuA. Between
// kinds the order is fixed: the STM32 hint leads even when the CH340 comes first in the list.
TEST(DiscoveryHintClassify, OneHintPerKindSTM32First) {
  struct Case {
    const char* name;
    std::vector<USBDeviceIdentity> attached;
    std::vector<CANDiscoveryHint> hints;
  };
  const std::vector<Case> cases{
      {"nothing", {}, {}},
      {"only adapters", {korlan, {0x1D50, 0x606F, 0x01100000}}, {}},
      {"one bridge", {ch340}, {CANDiscoveryHint::unsupportedSerialAdapter({ch340})}},
      {"two boards in list order", {dfuB, korlan, dfuA}, {CANDiscoveryHint::stm32InDFUMode({dfuB, dfuA})}},
      {"both kinds", {ch340, dfuA}, {CANDiscoveryHint::stm32InDFUMode({dfuA}), CANDiscoveryHint::unsupportedSerialAdapter({ch340})}},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, which would otherwise not tell which row of the table
    // broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CANDiscoveryHint::classify(c.attached), c.hints);
  }
  EXPECT_EQ(CANDiscoveryHint::recognisedDeviceIDs(),
            (std::vector<AdapterChannel::USBDeviceID>{{0x0483, 0xDF11}, {0x1A86, 0x7523}}));
}

// One device gets an article, "a" or "an", and several get a count with plural wording. IDs print
// as four upper-case hex digits without a prefix, locations as eight with 0x.
TEST(DiscoveryHintMessage, OneAndSeveralDevicesWithTheirLocations) {
  struct Case {
    CANDiscoveryHint hint;
    std::string message;
  };
  const std::vector<Case> cases{
      {CANDiscoveryHint::unsupportedSerialAdapter({ch340}),
       "a CH340 USB-serial bridge is attached (USB 1A86:7523, location 0x14100000). " + ch340Explanation},
      {CANDiscoveryHint::stm32InDFUMode({dfuA, dfuB}),
       "2 STM32s are attached in DFU (firmware-update) mode (USB 0483:DF11, location 0x01200000, 0x01410000). " +
           stm32Explanation},
      // A device without a location counts but is not listed; with none, the bare identity.
      {CANDiscoveryHint::stm32InDFUMode({dfuNoLocation, dfuB, dfuNoLocation}),
       "3 STM32s are attached in DFU (firmware-update) mode (USB 0483:DF11, location 0x01410000). " + stm32Explanation},
      {CANDiscoveryHint::stm32InDFUMode({dfuNoLocation}),
       "an STM32 is attached in DFU (firmware-update) mode (USB 0483:DF11). " + stm32Explanation},
      {CANDiscoveryHint::unsupportedSerialAdapter({{0x1A86, 0x7523, std::nullopt}, {0x1A86, 0x7523, std::nullopt}}),
       "2 CH340 USB-serial bridges are attached (USB 1A86:7523). " + ch340Explanation},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hint.message(), c.message);
}

TEST(DiscoveryHintDiagnose, OnlyWithoutCANDevices) {
  const CANCore::CANDeviceInfo adapter("cnbl0120", "CANable", 0x1D50, 0x606F, 0x01200000, std::nullopt, 1);
  // Two kinds are attached, but only the first hint in classification order is returned.
  EXPECT_EQ(CANDiscoveryHint::diagnose({}, {ch340, dfuA}), CANDiscoveryHint::stm32InDFUMode({dfuA}));
  // A single CAN device is enough to silence the hint, even with the same boards attached.
  EXPECT_EQ(CANDiscoveryHint::diagnose({adapter}, {ch340, dfuA}), std::nullopt);
  EXPECT_EQ(CANDiscoveryHint::diagnose({}, {korlan}), std::nullopt);
}

// Leaves serial number and tty unset and keeps the default endpoints, since the scan here is
// checked on IDs and location alone. Each device needs its own devnum, which names its node.
UsbTestbed::Device usbDevice(std::string sysName, std::uint32_t devnum, std::uint16_t vendor, std::uint16_t product) {
  UsbTestbed::Device d;
  d.sysName = std::move(sysName);
  d.devnum = devnum;
  d.vendor = vendor;
  d.product = product;
  return d;
}

TEST(UndrivableDeviceScan, AttachedBoardsAndBridgesBecomeHints) {
  UsbTestbed testbed;
  // With nothing but the root hub present the scan must stay silent, so the hints further down
  // come from the added devices.
  EXPECT_TRUE(AnyCANMonitor::undrivableDeviceHints().empty());
  EXPECT_EQ(AnyCANMonitor::discoveryHint({}), std::nullopt);

  testbed.add(usbDevice("1-1", 2, 0x1A86, 0x7523));
  testbed.add(usbDevice("1-2", 3, 0x0483, 0xDF11));
  testbed.add(usbDevice("1-3", 4, 0x0483, 0x1234));  // an adapter, not a board in DFU
  testbed.add(usbDevice("1-4", 5, 0x0483, 0xDF11));

  // Only the requested ID pairs come back. Port 3 on bus 1 becomes location 0x01300000.
  EXPECT_EQ(USBDeviceScan::attachedDevices({{0x0483, 0x1234}}),
            (std::vector<USBDeviceIdentity>{{0x0483, 0x1234, 0x01300000}}));
  const auto hints = AnyCANMonitor::undrivableDeviceHints();
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_EQ(hints.size(), 2u);
  EXPECT_EQ(hints[0].kind, CANDiscoveryHint::Kind::stm32InDFUMode);
  EXPECT_EQ(hints[0].devices.size(), 2u);
  EXPECT_EQ(hints[0].message(),
            "2 STM32s are attached in DFU (firmware-update) mode (USB 0483:DF11, location 0x01200000, 0x01400000). " +
                stm32Explanation);
  EXPECT_EQ(hints[1], CANDiscoveryHint::unsupportedSerialAdapter({{0x1A86, 0x7523, 0x01100000}}));

  // The empty list means no CAN devices were found, so the first of the two hints is given.
  // Passing one adapter suppresses it, though the boards are still attached.
  EXPECT_EQ(AnyCANMonitor::discoveryHint({}), hints[0]);
  const CANCore::CANDeviceInfo adapter("korl0130", "Korlan USB2CAN", 0x0483, 0x1234, 0x01300000, std::nullopt, 4);
  EXPECT_EQ(AnyCANMonitor::discoveryHint({adapter}), std::nullopt);
}

}  // namespace
