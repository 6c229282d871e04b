#include "PCANUSB/PCANUSBDevice.h"

#include <chrono>
#include <thread>

#include "CANCore/CANError.h"
#include "PCANUSB/Protocol/PCANCodec.h"
#include "PCANUSB/Protocol/PCANProtocol.h"

namespace PCANUSB {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANMode;

namespace {

AdapterChannel::AdapterTraits traits() {
  AdapterChannel::AdapterTraits t;
  t.loopbackRefusal.clear();  // the loopback send option asks for self-reception instead
  t.debugVariable = "PCAN_DEBUG_RX";
  t.threadName = "pellix.pcan";
  t.guardedClose = true;
  return t;
}

/// How long the adapter is given after bus on before the first frame is sent.
constexpr std::chrono::milliseconds busOnSettle{10};

}  // namespace

CANCore::CANChannelCapabilities PCANUSBDevice::deviceCapabilities() {
  return CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly},
                                         CANCore::CANFilterSupport::hardwareOffload, true);
}

PCANUSBDevice::PCANUSBDevice(std::shared_ptr<USBBulkTransport> transport, AdapterChannel::AdapterEnvironment environment)
    : AdapterDevice(traits(), std::move(environment)), transport_(std::move(transport)) {}

PCANUSBDevice::~PCANUSBDevice() { closeOnDestruction(); }

std::unique_ptr<PCANUSBDevice> PCANUSBDevice::open(const CANCore::CANDeviceInfo& info) {
  return std::make_unique<PCANUSBDevice>(
      std::make_shared<PCANUSBTransport>(info.vendorID, info.productID, info.locationID));
}

std::unique_ptr<PCANUSBDevice> PCANUSBDevice::open(std::uint16_t vendorID, std::uint16_t productID) {
  return std::make_unique<PCANUSBDevice>(std::make_shared<PCANUSBTransport>(vendorID, productID, std::nullopt));
}

CANCore::CANChannelCapabilities PCANUSBDevice::capabilities() const { return deviceCapabilities(); }

std::vector<CANCore::CANBitrate> PCANUSBDevice::supportedRates(const std::vector<CANCore::CANBitrate>& candidates) {
  return AdapterChannel::ratesWithSetting(candidates, [](const CANCore::CANBitrate& rate) { return pcanBTR0BTR1(rate); });
}

std::uint8_t PCANUSBDevice::txSequence() const {
  std::lock_guard guard(lock_);
  return txSequence_;
}

std::uint32_t PCANUSBDevice::serialNumber() {
  transport_->sendCommand(PCANCommand::readSerialNumber());
  const auto reply = transport_->receiveCommand(PCANProtocol::replySize);
  const auto serial = PCANCommand::parseSerialNumber(reply);
  if (!serial) throw CANException(CANError::protocolError("malformed serial-number response"));
  return *serial;
}

std::uint8_t PCANUSBDevice::deviceID() {
  transport_->sendCommand(PCANCommand::readDeviceID());
  const auto reply = transport_->receiveCommand(PCANProtocol::replySize);
  const auto id = PCANCommand::parseDeviceID(reply);
  if (!id) throw CANException(CANError::protocolError("malformed device-id response"));
  return *id;
}

void PCANUSBDevice::setLED(bool on) { transport_->sendCommand(PCANCommand::led(on)); }

PCANUSBDevice::StartResult PCANUSBDevice::startDevice(const CANCore::CANBitrate& bitrate, CANMode mode) {
  const auto word = pcanBTR0BTR1(bitrate);
  if (!word) {
    throw CANException(CANError::bitrateNotSupported(
        bitrate, "the classic PCAN-USB driver has no BTR0BTR1 constant for this rate"));
  }
  if (mode == CANMode::loopback) {
    throw CANException(CANError::modeNotSupported(
        CANMode::loopback,
        "the classic PCAN-USB has no global loopback mode; use the loopback send option per frame instead"));
  }

  auto send = [this](const Bytes& command) {
    checkNotClosing();
    transport_->sendCommand(command);
  };
  send(PCANCommand::busOff());
  send(PCANCommand::controllerMode(0x01));
  send(PCANCommand::bitrate(*word));
  send(PCANCommand::errorRecords(PCANProtocol::errorRecordSelection));
  try {
    send(PCANCommand::silentMode(mode == CANMode::listenOnly ? 1 : 0));
  } catch (const CANException& e) {
    // An adapter that did not go silent would acknowledge every frame of a bus the user only
    // means to observe: a listen-only start fails here (the bus is still off). Leaving silent
    // mode in normal mode cannot harm the bus, so that error is ignored.
    if (mode == CANMode::listenOnly) {
      if (e.error().kind == CANError::Kind::disconnected) throw;
      throw CANException(CANError::modeNotSupported(
          CANMode::listenOnly,
          "the PCAN-USB did not accept silent mode, so it would acknowledge frames on a bus it is only meant to "
          "observe"));
    }
  }
  send(PCANCommand::externalVCC(false));
  applyHardwareFilter();

  StartResult result;
  result.bitTiming = CANCore::CANBitTiming(pcanSegments(*word));
  return result;
}

void PCANUSBDevice::applyHardwareFilter() {
  // Programmed at every start, so a restrictive filter of an earlier start never outlives it. One
  // plain filter is offloaded; anything else opens the registers and the filter box does the work.
  const auto filters = filterBox().current();
  std::uint32_t code = 0;
  std::uint32_t mask = 0;
  bool extended = false;
  if (filters.size() == 1 && !filters.front().inverted) {
    code = filters.front().id;
    mask = filters.front().mask;
    extended = filters.front().extended;
  }
  for (const auto& command : PCANCommand::setAcceptanceFilter(code, mask, extended)) {
    checkNotClosing();
    try {
      transport_->sendCommand(command);
    } catch (const CANException&) {
      // A register the adapter refused leaves the software filter in charge; the next goes on.
    }
  }
}

void PCANUSBDevice::finishStart() {
  checkNotClosing();
  transport_->sendCommand(PCANCommand::busOn());
  std::this_thread::sleep_for(busOnSettle);
}

AdapterChannel::ReadLoopParts PCANUSBDevice::makeReadLoop() {
  auto decoder = std::make_shared<PCANDecoder>();
  AdapterChannel::ReadLoopParts parts;
  parts.read = [transport = transport_](std::stop_token stop) {
    return transport->receiveMessage(readSize, std::move(stop));
  };
  parts.decode = [decoder](std::span<const std::uint8_t> bytes) { return decoder->decode(bytes); };
  return parts;
}

void PCANUSBDevice::quiesce() noexcept {
  try {
    transport_->sendCommand(PCANCommand::busOff());
  } catch (...) {
  }
}

void PCANUSBDevice::writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions options) {
  Bytes message;
  {
    std::lock_guard guard(lock_);
    message = PCANEncoder::encode(frame, txSequence_, options);  // a refused frame keeps the number
    ++txSequence_;
  }
  transport_->sendMessage(message);
}

void PCANUSBDevice::closeTransport() noexcept { transport_->close(); }

}  // namespace PCANUSB
