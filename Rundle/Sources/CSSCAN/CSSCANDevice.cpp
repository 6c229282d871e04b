/*
 * Runs a CSS adapter over a serial transport whose bus settings this driver cannot change.
 * Starting therefore only checks the mode and returns a notice, without writing to the port. The
 * read loop turns bytes into records and passes on those that are not transmit echoes, while
 * sending writes one encoded record per frame through the same transport.
 */
#include "CSSCAN/CSSCANDevice.h"

#include "CANCore/CANError.h"
#include "CANCore/CANLocalization.h"
#include "CANSerial/PosixSerialTransport.h"
#include "CSSCAN/CSSCANMonitor.h"
#include "CSSCAN/Protocol/CSSCANCodec.h"
#include "CSSCAN/Strings.h"
#include "Platform/Cancellation.h"

namespace CSSCAN {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANMode;

namespace {

AdapterChannel::AdapterTraits traits() {
  AdapterChannel::AdapterTraits t;
  t.loopbackRefusal = "per-frame loopback; the device self-receives unconditionally";
  t.threadName = "pellix.csscan";
  t.guardedClose = false;  // every close ends the loop and closes the port again
  return t;
}

}  // namespace

CANCore::CANChannelCapabilities CSSCANDevice::deviceCapabilities() {
  return CANCore::CANChannelCapabilities(false, true, {CANMode::normal}, CANCore::CANFilterSupport::software, true);
}

CSSCANDevice::CSSCANDevice(std::shared_ptr<CANSerial::SerialTransport> transport,
                           AdapterChannel::AdapterEnvironment environment)
    : AdapterDevice(traits(), std::move(environment)), transport_(std::move(transport)) {}

// Must run while this class is still intact, because the base destructor could no longer reach
// closeTransport as overridden here.
CSSCANDevice::~CSSCANDevice() { closeOnDestruction(); }

std::unique_ptr<CSSCANDevice> CSSCANDevice::open(const CANCore::CANDeviceInfo& info) {
  const auto path = CSSCANMonitor::serialPath(info);
  if (!path) throw CANException(CANError::deviceNotFound());
  return open(*path);
}

std::unique_ptr<CSSCANDevice> CSSCANDevice::open(const std::string& path) {
  return std::make_unique<CSSCANDevice>(std::make_shared<CANSerial::PosixSerialTransport>(path));
}

CANCore::CANChannelCapabilities CSSCANDevice::capabilities() const { return deviceCapabilities(); }

CSSCANDevice::StartResult CSSCANDevice::startDevice(const CANCore::CANBitrate& bitrate, CANMode mode) {
  if (mode != CANMode::normal) {
    throw CANException(CANError::modeNotSupported(
        mode, "the bus mode is set by the device’s own configuration, so this driver supports normal mode only"));
  }
  StartResult result;
  // An unconfigurable rate is no error: start succeeds for any requested rate, and the notice
  // names the one that was not applied.
  result.notices.push_back(CANCore::CANLocalization::format(Strings::domain, Strings::bitrateNoticeFormat,
                                                            bitrate.description()));
  return result;
}

AdapterChannel::ReadLoopParts CSSCANDevice::makeReadLoop() {
  // Created per loop and owned by the decode callback, so a record split between two reads is
  // completed by the next call, yet nothing carries over to a later loop.
  auto decoder = std::make_shared<CSSCANDecoder>();
  AdapterChannel::ReadLoopParts parts;
  parts.read = [transport = transport_](std::stop_token stop) {
    // The token is copied into the read, not moved, because it is queried again on the next line.
    // Bytes that arrive together with a stop request are thrown away.
    auto bytes = transport->read(readSize, stop);
    if (stop.stop_requested()) throw Platform::OperationCancelled();  // a stopping loop decodes nothing more
    return bytes;
  };
  parts.decode = [decoder](std::span<const std::uint8_t> bytes) {
    std::vector<CANCore::CANEvent> events;
    for (auto& record : decoder->decode(bytes)) {
      // Passing echoes on would make each sent frame show up a second time, as if received from
      // the bus.
      if (record.isTransmitEcho) continue;  // counted at send
      events.emplace_back(std::move(record.frame));
    }
    return events;
  };
  return parts;
}

void CSSCANDevice::writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions) {
  // The record is complete before the write starts, so a frame that cannot be encoded sends
  // nothing.
  transport_->write(CSSCANEncoder::encode(frame));
}

void CSSCANDevice::closeTransport() noexcept { transport_->close(); }

}  // namespace CSSCAN
