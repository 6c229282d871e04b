// The PCAN-USB receive path: messages from the adapter's message pipe through one decoder. The
// input is a series of messages, each preceded by its length byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "ChunkedInput.h"
#include "PCANUSB/Protocol/PCANCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PCANUSB::PCANDecoder decoder;
  FuzzSupport::forEachChunk(std::span<const std::uint8_t>(data, size), [&](std::span<const std::uint8_t> message) {
    const auto events = decoder.decode(message);
    // Every record takes at least one byte: no message yields more events than it has bytes.
    if (events.size() > message.size()) std::abort();
    for (const auto& event : events) {
      if (const auto* frame = std::get_if<CANCore::CANFrame>(&event)) {
        if (frame->data.size() > 8 || frame->isFD || frame->bitrateSwitch) std::abort();
        if (frame->id > (frame->isExtended ? 0x1FFFFFFFu : 0x7FFu)) std::abort();
        if (frame->isRemote && !frame->data.empty()) std::abort();
        if (!frame->timestamp || frame->sharedTimestamp) std::abort();
      } else {
        const auto& status = std::get<CANCore::CANStatusEvent>(event);
        if (status.notice || status.sharedTimestamp) std::abort();
        switch (status.kind) {
          case CANCore::CANStatusEvent::Kind::housekeeping:
            if (!status.busLoad || *status.busLoad < 0.0 || *status.busLoad > 1.0) std::abort();
            break;
          case CANCore::CANStatusEvent::Kind::errorCounters:
            if (status.busState) std::abort();
            break;
          case CANCore::CANStatusEvent::Kind::error:
            if (!status.busState) std::abort();
            break;
          case CANCore::CANStatusEvent::Kind::timestamp:
            std::abort();
        }
        if (status.rxErrors && (*status.rxErrors < 0 || *status.rxErrors > 255)) std::abort();
        if (status.txErrors && (*status.txErrors < 0 || *status.txErrors > 255)) std::abort();
      }
    }
  });
  return 0;
}
