/*
 * Starts and runs one gs_usb adapter over a shared transport. A start reads the device's limits,
 * sends the bit timing, resets the controller and starts it with flags picked from the reported
 * feature bits. What the start learns is kept in fields under lock_, and makeReadLoop takes the
 * timestamp and loopback fields from there to set up the decoder, so it needs the values of the
 * current start. The lock covers field access alone and is released before USB transfers.
 */
#include "CANable/CANableDevice.h"

#include <string>

#include "CANCore/CANError.h"
#include "CANCore/CANLocalization.h"
#include "CANable/Protocol/GSUSBCodec.h"
#include "CANable/Strings.h"

namespace CANable {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANMode;

namespace {

AdapterChannel::AdapterTraits traits() {
  AdapterChannel::AdapterTraits t;
  t.loopbackRefusal = "per-frame loopback; use the loopback mode at start instead";
  t.debugVariable = "CANABLE_DEBUG_RX";
  t.threadName = "pellix.canable";
  t.guardedClose = true;
  return t;
}

std::string text(std::string_view english) { return CANCore::CANLocalization::text(Strings::domain, english); }

}  // namespace

// Static so that CANableMonitor can put the same capabilities in its table without opening a
// device.
CANCore::CANChannelCapabilities CANableDevice::deviceCapabilities() {
  return CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly, CANMode::loopback},
                                         CANCore::CANFilterSupport::software, true);
}

CANableDevice::CANableDevice(std::shared_ptr<CANableTransport> transport, AdapterChannel::AdapterEnvironment environment)
    : AdapterDevice(traits(), std::move(environment)), transport_(std::move(transport)) {}

// Closing starts here, not in the base destructor: while this body runs, virtual calls still reach
// this class's overrides and transport_ is alive.
CANableDevice::~CANableDevice() { closeOnDestruction(); }

std::unique_ptr<CANableDevice> CANableDevice::open(const CANCore::CANDeviceInfo& info) {
  return std::make_unique<CANableDevice>(
      std::make_shared<CANableUSBTransport>(info.vendorID, info.productID, info.locationID));
}

std::unique_ptr<CANableDevice> CANableDevice::open(std::uint16_t vendorID, std::uint16_t productID) {
  return std::make_unique<CANableDevice>(std::make_shared<CANableUSBTransport>(vendorID, productID, std::nullopt));
}

CANCore::CANChannelCapabilities CANableDevice::capabilities() const { return deviceCapabilities(); }

bool CANableDevice::busErrorReporting() const {
  std::lock_guard guard(lock_);
  return busErrorReporting_;
}

std::optional<CANMode> CANableDevice::modeIsUnverifiable() const {
  std::lock_guard guard(lock_);
  return unverifiableMode_;
}

// The host format request goes first because it tells the device the byte order of the payloads
// that follow. A malformed reply throws before deviceCaps_ is assigned, so limits cached earlier
// survive.
GSDeviceCaps CANableDevice::readBTConst() {
  transport_->controlOut(GSUSBProtocol::requestHostFormat, 1, 0, GSUSBControl::hostFormatPayload());
  const auto reply = transport_->controlIn(GSUSBProtocol::requestBTConst, 0, 0, GSUSBProtocol::btConstLength);
  const auto caps = GSUSBControl::parseBTConst(reply);
  if (!caps) throw CANException(CANError::protocolError("malformed BT_CONST response"));
  std::lock_guard guard(lock_);
  deviceCaps_ = *caps;
  return *caps;
}

// Runs the same timing search as startDevice with the same sample point, so a rate is kept only if
// a timing can be computed for it. When the limits cannot be read, or the clock is 0, the
// candidates come back unfiltered.
std::vector<CANCore::CANBitrate> CANableDevice::supportedRates(const std::vector<CANCore::CANBitrate>& candidates) {
  std::optional<GSDeviceCaps> caps;
  {
    // Copies the cache and lets go of the lock at once: readBTConst locks the same non-recursive
    // mutex, so calling it with the lock held would deadlock.
    std::lock_guard guard(lock_);
    caps = deviceCaps_;
  }
  if (!caps) {
    try {
      caps = readBTConst();
    } catch (...) {
      return candidates;
    }
  }
  if (caps->clock == 0) return candidates;
  std::vector<CANCore::CANBitrate> supported;
  for (const auto& rate : candidates) {
    if (gsBitTiming(rate, caps->clock, caps->limits, samplePoint)) supported.push_back(rate);
  }
  return supported;
}

CANableDevice::StartResult CANableDevice::startDevice(const CANCore::CANBitrate& bitrate, CANMode mode) {
  checkNotClosing();
  const GSDeviceCaps caps = readBTConst();

  const auto timing = gsBitTiming(bitrate, caps.clock, caps.limits, samplePoint);
  if (!timing) {
    throw CANException(CANError::bitrateNotSupported(
        bitrate, "not realisable on this device's " + std::to_string(caps.clock) + " Hz clock"));
  }
  checkNotClosing();
  transport_->controlOut(GSUSBProtocol::requestBitTiming, 0, 0, timing->encode());

  // Normal mode leaves both values 0, so the feature check below passes. Loopback needs 0x2: a
  // device reporting 0x1011 gives 0x1011 & 0x2 = 0 and is refused before the reset and start
  // requests.
  std::uint32_t modeFlag = 0;
  std::uint32_t needed = 0;
  if (mode == CANMode::listenOnly) {
    modeFlag = needed = GSUSBProtocol::featureListenOnly;
  } else if (mode == CANMode::loopback) {
    modeFlag = needed = GSUSBProtocol::featureLoopback;
  }
  if ((caps.feature & needed) != needed) {
    throw CANException(CANError::modeNotSupported(mode, "the device's feature flags do not advertise it"));
  }

  bool berr = false;
  std::optional<CANMode> unverifiable;
  {
    // hwTimestamp_ has to agree with the flags sent below, because the decoder derives the record
    // size from it: 24 bytes with timestamps, 20 without.
    std::lock_guard guard(lock_);
    hwTimestamp_ = (caps.feature & GSUSBProtocol::featureHardwareTimestamp) != 0;
    busErrorReporting_ = berr = (caps.feature & GSUSBProtocol::featureBusErrorReporting) != 0;
    loopback_ = mode == CANMode::loopback;
    unverifiableMode_ = unverifiable = mode == CANMode::normal ? std::nullopt : std::optional<CANMode>(mode);
  }

  checkNotClosing();
  transport_->controlOut(GSUSBProtocol::requestMode, 0, 0,
                         GSUSBControl::modePayload(GSUSBProtocol::modeReset, 0));
  checkNotClosing();
  // Masking with caps.feature requests the two optional features only where they are advertised.
  // With features 0x1013 in loopback mode: 0x1013 & 0x1010 = 0x1010, and adding 0x2 gives 0x1012.
  const std::uint32_t flags =
      (caps.feature & (GSUSBProtocol::featureHardwareTimestamp | GSUSBProtocol::featureBusErrorReporting)) | modeFlag;
  transport_->controlOut(GSUSBProtocol::requestMode, 0, 0, GSUSBControl::modePayload(GSUSBProtocol::modeStart, flags));

  StartResult result;
  // The result reports propagation and first phase segment as one sum. One operand is widened
  // first so that adding two 32-bit values cannot wrap.
  result.bitTiming = CANCore::CANBitTiming(CANCore::CANBitTimingSegments{
      caps.clock, timing->brp, static_cast<std::int64_t>(timing->propSeg) + timing->phaseSeg1, timing->phaseSeg2,
      timing->sjw});
  if (!berr) result.notices.push_back(text(Strings::berrNotice));
  if (unverifiable) {
    std::string notice = CANCore::CANLocalization::format(Strings::domain, Strings::unverifiableModeFormat,
                                                          std::string(CANCore::caseName(*unverifiable)));
    notice += ' ';
    notice += text(*unverifiable == CANMode::listenOnly ? Strings::unverifiableListenOnly : Strings::unverifiableLoopback);
    notice += ' ';
    notice += text(Strings::unverifiableConfirm);
    result.notices.push_back(std::move(notice));
  }
  return result;
}

// The lambdas capture shared pointers to the transport and decoder instead of this, so the
// returned parts keep both alive. Each call makes a fresh decoder, so partial bytes and the last
// bus state of an earlier loop are not carried over.
AdapterChannel::ReadLoopParts CANableDevice::makeReadLoop() {
  bool timestamps = false;
  bool echoes = false;
  {
    std::lock_guard guard(lock_);
    timestamps = hwTimestamp_;
    echoes = loopback_;
  }
  auto decoder = std::make_shared<GSUSBDecoder>(timestamps, echoes);
  AdapterChannel::ReadLoopParts parts;
  parts.read = [transport = transport_](std::stop_token stop) { return transport->receiveFrame(readSize, std::move(stop)); };
  parts.decode = [decoder](std::span<const std::uint8_t> bytes) { return decoder->decode(bytes); };
  return parts;
}

// Clears just the values that busErrorReporting and modeIsUnverifiable expose. deviceCaps_ stays,
// which lets supportedRates answer without another query, and the next start overwrites
// hwTimestamp_ and loopback_.
void CANableDevice::resetStartState() {
  std::lock_guard guard(lock_);
  busErrorReporting_ = false;
  unverifiableMode_.reset();
}

// Best effort: the reset may fail, for instance when the adapter is unplugged, and an exception
// leaving a noexcept function would terminate the program.
void CANableDevice::quiesce() noexcept {
  try {
    transport_->controlOut(GSUSBProtocol::requestMode, 0, 0, GSUSBControl::modePayload(GSUSBProtocol::modeReset, 0));
  } catch (...) {
  }
}

void CANableDevice::writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions) {
  std::uint32_t echoID = 0;
  {
    std::lock_guard guard(lock_);
    echoID = echoSequence_;
    // The mask wraps 0x7FFFFFFF to 0, so an echo ID can never equal echoIDReceived (0xFFFFFFFF),
    // which marks frames from the bus. An ID is used up even if encoding or sending then throws.
    echoSequence_ = (echoSequence_ + 1) & 0x7FFFFFFF;
  }
  transport_->sendFrame(GSUSBEncoder::encode(frame, echoID));
}

void CANableDevice::closeTransport() noexcept { transport_->close(); }

}  // namespace CANable
