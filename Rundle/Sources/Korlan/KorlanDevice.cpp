/*
 * Runs one adapter through a shared transport: commands and their replies on one side, frame
 * messages on the other. A start looks up the timing, closes any earlier session, clears old
 * replies, sends OPEN and then programs the filter, and that order matters because replies are
 * matched to commands only by their sequence. Closing and filter programming swallow their
 * failures, while an unknown rate or a refused OPEN ends the start with an exception. Received
 * bytes go from the transport to a decoder that belongs to one read loop.
 */
#include "Korlan/KorlanDevice.h"

#include "CANCore/CANError.h"
#include "Korlan/Protocol/KorlanCodec.h"

namespace Korlan {

using CANCore::CANError;
using CANCore::CANException;
using CANCore::CANMode;

namespace {

AdapterChannel::AdapterTraits traits() {
  AdapterChannel::AdapterTraits t;
  t.loopbackRefusal = "per-frame loopback; use the loopback mode at start instead";
  t.debugVariable = "KORLAN_DEBUG_RX";
  t.threadName = "pellix.korlan";
  t.guardedClose = true;
  t.programsFiltersWhileStarted = true;
  return t;
}

/// The adapter holds one mask filter: exactly one filter that is not inverted goes to the
/// adapter; anything else (none, several, inverted) opens it to every frame and the software
/// filter alone decides.
std::vector<std::uint8_t> hardwareFilterCommand(const std::vector<CANCore::CANFilter>& filters) {
  // A single plain filter with id 0x100 and mask 0x7F0 is sent as it stands; adding a second
  // filter switches the adapter to code 0, mask 0.
  if (filters.size() == 1 && !filters.front().inverted) {
    const auto& filter = filters.front();
    return KorlanCommand::setMaskFilter(filter.id, filter.mask, filter.extended);
  }
  return KorlanCommand::setMaskFilter(0, 0, false);
}

}  // namespace

CANCore::CANChannelCapabilities KorlanDevice::deviceCapabilities() {
  return CANCore::CANChannelCapabilities(true, false, {CANMode::normal, CANMode::listenOnly, CANMode::loopback},
                                         CANCore::CANFilterSupport::hardwareOffload, true);
}

KorlanDevice::KorlanDevice(std::shared_ptr<KorlanTransport> transport, AdapterChannel::AdapterEnvironment environment)
    : AdapterDevice(traits(), std::move(environment)), transport_(std::move(transport)) {}

// The close has to run here: once the base destructor is executing, virtual calls no longer reach
// the overrides of this class and transport_ is already destroyed.
KorlanDevice::~KorlanDevice() { closeOnDestruction(); }

std::unique_ptr<KorlanDevice> KorlanDevice::open(const CANCore::CANDeviceInfo& info) {
  return std::make_unique<KorlanDevice>(
      std::make_shared<KorlanUSBTransport>(info.vendorID, info.productID, info.locationID));
}

std::unique_ptr<KorlanDevice> KorlanDevice::open(std::uint16_t vendorID, std::uint16_t productID) {
  return std::make_unique<KorlanDevice>(std::make_shared<KorlanUSBTransport>(vendorID, productID, std::nullopt));
}

CANCore::CANChannelCapabilities KorlanDevice::capabilities() const { return deviceCapabilities(); }

std::vector<CANCore::CANBitrate> KorlanDevice::supportedRates(const std::vector<CANCore::CANBitrate>& candidates) {
  return AdapterChannel::ratesWithSetting(candidates, [](const CANCore::CANBitrate& rate) { return korlanBitTiming(rate); });
}

KorlanDevice::StartResult KorlanDevice::startDevice(const CANCore::CANBitrate& bitrate, CANMode mode) {
  const auto timing = korlanBitTiming(bitrate);
  // The lookup comes before any I/O, so an unsupported rate leaves the adapter untouched.
  if (!timing) {
    throw CANException(CANError::bitrateNotSupported(bitrate, "the Korlan USB2CAN driver has no timing for this rate"));
  }
  // Every mode is accepted: the adapter takes each as an open flag.
  checkNotClosing();
  sendClose();
  checkNotClosing();
  // Must come between the close and OPEN: isAcceptingReply does not look at which command a reply
  // answers, so a leftover reply could pass for the answer to OPEN.
  drainStaleReplies();

  checkNotClosing();
  transport_->sendCommand(KorlanCommand::open(*timing, KorlanProtocol::openFlags(mode)));
  const auto reply = transport_->receiveCommand(KorlanProtocol::replyReadSize);
  if (!KorlanProtocol::isAcceptingReply(reply)) {
    throw CANException(CANError::protocolError("device rejected OPEN command"));
  }

  // Programmed at every start, so a restrictive filter of an earlier start never survives.
  checkNotClosing();
  // Cannot fail the start, since programFilters swallows its errors.
  programFilters();

  StartResult result;
  result.bitTiming = timing->bitTiming();
  return result;
}

void KorlanDevice::sendClose() noexcept {
  try {
    transport_->sendCommand(KorlanCommand::close());
  } catch (...) {
    return;  // no reply to wait for
  }
  // The reply is read only to take it off the pipe; its content does not matter.
  try {
    (void)transport_->receiveCommand(KorlanProtocol::replyReadSize);
  } catch (...) {
  }
}

void KorlanDevice::drainStaleReplies() noexcept {
  try {
    // The bound keeps an adapter that goes on answering from holding up the start; an empty result
    // ends the loop sooner.
    for (int taken = 0; taken < staleReplyLimit; ++taken) {
      if (!transport_->receiveStaleCommandReply(KorlanProtocol::replyReadSize)) return;
    }
  } catch (...) {
    // The open command's own exchange reports a broken pipe.
  }
}

void KorlanDevice::programFilters() noexcept {
  try {
    transport_->sendCommand(hardwareFilterCommand(filterBox().current()));
  } catch (...) {
    return;  // the software filter still applies
  }
  // The reply is consumed so that the next command does not read it, and a refusal is not told
  // apart from an acceptance.
  try {
    (void)transport_->receiveCommand(KorlanProtocol::replyReadSize);
  } catch (...) {
  }
}

AdapterChannel::ReadLoopParts KorlanDevice::makeReadLoop() {
  // A new decoder for each loop, so no partial message or bus state carries over. The lambdas own
  // the decoder and the transport through shared pointers and do not capture the device.
  auto decoder = std::make_shared<KorlanDecoder>();
  AdapterChannel::ReadLoopParts parts;
  parts.read = [transport = transport_](std::stop_token stop) {
    // A 64-byte read can hold three 21-byte messages and the first byte of a fourth, so the
    // decoder has to join messages across reads.
    return transport->receiveMessage(readSize, std::move(stop));
  };
  parts.decode = [decoder](std::span<const std::uint8_t> bytes) { return decoder->decode(bytes); };
  return parts;
}

void KorlanDevice::quiesce() noexcept { sendClose(); }

void KorlanDevice::writeFrame(const CANCore::CANFrame& frame, CANCore::CANSendOptions) {
  // Encoding comes first, so a frame the encoder refuses throws before anything is sent.
  transport_->sendMessage(KorlanEncoder::encode(frame));
}

void KorlanDevice::closeTransport() noexcept { transport_->close(); }

}  // namespace Korlan
