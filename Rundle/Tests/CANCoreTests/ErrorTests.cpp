/*
 * Fixes the text, the equality and the exception form of the library's error value. Texts are
 * checked both on the value and through the exception that carries it, since callers may see
 * either. Equality depends on the kind and on the fields that belong to that kind.
 */
#include <gtest/gtest.h>

#include "CANCore/CANError.h"
#include "CANCore/CANLocalization.h"
#include "CANCore/Strings.h"

using namespace CANCore;

namespace {

// The binding is made before each test, so the expected texts do not depend on what another test
// bound earlier.
class CANErrorTest : public ::testing::Test {
 protected:
  // The messages below are the English texts: no catalogue for the core domain.
  void SetUp() override { CANLocalization::bindDomain(Strings::domain, std::nullopt); }
};

}  // namespace

TEST_F(CANErrorTest, Messages) {
  struct Case {
    CANError error;
    std::string message;
  };
  // Status codes print as eight hex digits of their 32-bit pattern, so -1 becomes 0xFFFFFFFF. The
  // closing full stop is added only when the reason lacks one: "down" becomes "down.", while
  // "Refused." and even a lone "." stay as they are.
  const Case cases[] = {
      {CANError::deviceNotFound(), "No CAN device found."},
      {CANError::deviceInUse(), "Device is already in use by another process."},
      {CANError::openFailed(1), "Failed to open device (0x00000001)."},
      {CANError::openFailed(-1), "Failed to open device (0xFFFFFFFF)."},
      {CANError::permissionDenied("no access"), "Permission error: no access."},
      {CANError::interfaceUnavailable("down"), "Interface unavailable: down."},
      {CANError::transferFailed(static_cast<std::int32_t>(0xE00002C0)), "Transfer failed (0xE00002C0)."},
      {CANError::timedOut(), "Transfer timed out."},
      {CANError::protocolError("bad reply"), "Protocol error: bad reply."},
      {CANError::invalidFrame("id out of range"), "Invalid CAN frame: id out of range."},
      {CANError::notSupported("acceptance filtering"), "Not supported: acceptance filtering."},
      {CANError::bitrateNotSupported(CANBitrate::kbps500, "no such rate"),
       "Bit rate 500000 bit/s is not supported: no such rate."},
      {CANError::bitrateNotSupported(CANBitrate::fd1M4M, "classic only"),
       "Bit rate 1000000/4000000 bit/s (FD) is not supported: classic only."},
      {CANError::modeNotSupported(CANMode::listenOnly, "firmware"), "Bus mode listen-only is not supported: firmware."},
      {CANError::disconnected(), "Device disconnected."},
      {CANError::unsupportedPlatform(), "Unsupported platform."},
      // A reason that is a sentence ends the text with its own full stop.
      {CANError::notSupported("This adapter can’t run at that bit rate."),
       "Not supported: This adapter can’t run at that bit rate."},
      {CANError::bitrateNotSupported(CANBitrate::kbps500, "Refused by the device."),
       "Bit rate 500000 bit/s is not supported: Refused by the device."},
      {CANError::modeNotSupported(CANMode::listenOnly, "Refused."), "Bus mode listen-only is not supported: Refused."},
      {CANError::protocolError("."), "Protocol error: ."},
      // A reason is data, never a format.
      {CANError::protocolError("%@ %d %n 100%"), "Protocol error: %@ %d %n 100%."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.description(), c.message);
    // Compares the characters; `what()` returns a C string, and a plain equality check would
    // compare pointers.
    EXPECT_STREQ(CANException(c.error).what(), c.message.c_str());
  }
}

TEST_F(CANErrorTest, EqualityComparesTheKindAndItsPayload) {
  EXPECT_EQ(CANError::openFailed(3), CANError::openFailed(3));
  EXPECT_NE(CANError::openFailed(3), CANError::openFailed(4));
  // The same number under another kind is another error.
  EXPECT_NE(CANError::openFailed(3), CANError::transferFailed(3));
  EXPECT_NE(CANError::notSupported("a"), CANError::notSupported("b"));
  // The reasons are equal in this pair and the next, so the rate and the mode alone must make the
  // difference.
  EXPECT_NE(CANError::bitrateNotSupported(CANBitrate::kbps500, "x"),
            CANError::bitrateNotSupported(CANBitrate::kbps250, "x"));
  EXPECT_NE(CANError::modeNotSupported(CANMode::loopback, "x"), CANError::modeNotSupported(CANMode::listenOnly, "x"));
  // Fields that do not belong to the kind take no part.
  CANError timedOut = CANError::timedOut();
  // The time-out kind has no reason, so setting one must not disturb equality.
  timedOut.reason = "ignored";
  EXPECT_EQ(timedOut, CANError::timedOut());
}

TEST_F(CANErrorTest, ExceptionCarriesTheValue) {
  try {
    // Caught below as `std::exception`, which shows that general handlers also receive it and can
    // get back to the full error with a cast.
    throw CANException(CANError::deviceInUse());
  } catch (const std::exception& e) {
    const auto* can = dynamic_cast<const CANException*>(&e);
    // Has to end the test on failure, because the next line dereferences the pointer.
    ASSERT_NE(can, nullptr);
    EXPECT_EQ(can->error(), CANError::deviceInUse());
  }
}
