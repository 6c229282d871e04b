/*
 * Drives one CANdapter over a serial transport: text commands start and stop it, frames go out as
 * encoded lines, and received bytes become events through a decoder. The private overrides are the
 * hooks of the shared adapter base, which runs the read loop built here. Outgoing writes and the
 * loop's reads share one transport object.
 */
#include "CANdapter/CANdapterDevice.h"

#include "CANCore/CANError.h"
#include "CANSerial/PosixSerialTransport.h"
#include "CANdapter/CANdapterMonitor.h"
#include "CANdapter/Protocol/SLCANCodec.h"
#include "CANdapter/Protocol/SLCANProtocol.h"

namespace CANdapter {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANMode;

namespace {

AdapterChannel::AdapterTraits traits() {
  AdapterChannel::AdapterTraits t;
  t.loopbackRefusal = "per-frame loopback; the CANdapter has no self-reception request";
  t.threadName = "pellix.candaptr";
  t.guardedClose = false;  // every close writes the quiesce command and closes the port again
  return t;
}

}  // namespace

CANCore::CANChannelCapabilities CANdapterDevice::deviceCapabilities() {
  return CANCore::CANChannelCapabilities(true, false, {CANMode::normal}, CANCore::CANFilterSupport::software, true);
}

CANdapterDevice::CANdapterDevice(std::shared_ptr<CANSerial::SerialTransport> transport,
                                 AdapterChannel::AdapterEnvironment environment)
    : AdapterDevice(traits(), std::move(environment)), transport_(std::move(transport)) {}

// Closes here, not in the base destructor, because by then the overrides of quiesce and
// closeTransport could no longer be reached.
CANdapterDevice::~CANdapterDevice() { closeOnDestruction(); }

std::unique_ptr<CANdapterDevice> CANdapterDevice::open(const CANCore::CANDeviceInfo& info) {
  const auto path = CANdapterMonitor::serialPath(info);
  if (!path) throw CANException(CANError::deviceNotFound());
  return open(*path);
}

std::unique_ptr<CANdapterDevice> CANdapterDevice::open(const std::string& path) {
  return std::make_unique<CANdapterDevice>(std::make_shared<CANSerial::PosixSerialTransport>(path));
}

CANCore::CANChannelCapabilities CANdapterDevice::capabilities() const { return deviceCapabilities(); }

std::vector<CANCore::CANBitrate> CANdapterDevice::supportedRates(const std::vector<CANCore::CANBitrate>& candidates) {
  return AdapterChannel::ratesWithSetting(candidates, [](const CANCore::CANBitrate& rate) { return candapterBitrateCode(rate); });
}

void CANdapterDevice::writeCommand(std::span<const std::uint8_t> command) {
  checkNotClosing();
  transport_->write(command);
}

CANdapterDevice::StartResult CANdapterDevice::startDevice(const CANCore::CANBitrate& bitrate, CANMode mode) {
  // Rate and mode are both checked before the first write, so a refused start leaves the adapter
  // as it was.
  const auto code = candapterBitrateCode(bitrate);
  if (!code) {
    throw CANException(CANError::bitrateNotSupported(bitrate, "the CANdapter has no `Sn` preset for this rate"));
  }
  if (mode != CANMode::normal) {
    throw CANException(CANError::modeNotSupported(mode, "the CANdapter supports normal mode only"));
  }
  // Closing first takes a channel left open off the bus, and opening last means the rate is chosen
  // before it joins. For 500 kbit/s the lines are C, S6, A1, O.
  writeCommand(SLCANProtocol::closeCommand);
  writeCommand(SLCANProtocol::bitrateCommand(*code));
  writeCommand(SLCANProtocol::a1Command);
  writeCommand(SLCANProtocol::openCommand);
  return {};
}

AdapterChannel::ReadLoopParts CANdapterDevice::makeReadLoop() {
  // A fresh decoder for each loop keeps a half-received line or an old time-stamp offset from
  // leaking into the next run.
  auto decoder = std::make_shared<SLCANDecoder>();
  AdapterChannel::ReadLoopParts parts;
  // Captures the shared pointer and not `this`, so the transport object lives as long as the
  // callback.
  parts.read = [transport = transport_](std::stop_token stop) { return transport->read(readSize, std::move(stop)); };
  parts.decode = [decoder](std::span<const std::uint8_t> bytes) { return decoder->decode(bytes); };
  return parts;
}

// Writes to the transport directly because close runs this too, and writeCommand would first call
// checkNotClosing. Failures are swallowed: an exception leaving a noexcept function would end the
// process.
void CANdapterDevice::quiesce() noexcept {
  try {
    transport_->write(SLCANProtocol::closeCommand);
  } catch (...) {
  }
}

void CANdapterDevice::writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions) {
  // Encoding finishes before the write begins, so a frame the encoder refuses puts no bytes on the
  // port.
  transport_->write(SLCANEncoder::encode(frame));
}

void CANdapterDevice::closeTransport() noexcept { transport_->close(); }

}  // namespace CANdapter
