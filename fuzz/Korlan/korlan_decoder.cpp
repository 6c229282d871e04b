// The Korlan receive scanner: bytes from the adapter's message pipe, cut into reads of arbitrary
// sizes, through one decoder. Each chunk starts with its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "ChunkedInput.h"
#include "Korlan/Protocol/KorlanCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Korlan::KorlanDecoder decoder;
  FuzzSupport::forEachChunk(std::span<const std::uint8_t>(data, size), [&](std::span<const std::uint8_t> chunk) {
    for (const auto& event : decoder.decode(chunk)) {
      if (const auto* frame = std::get_if<CANCore::CANFrame>(&event)) {
        if (frame->data.size() > 8 || frame->isFD || frame->bitrateSwitch || frame->isTransmit) std::abort();
        if (frame->id > (frame->isExtended ? 0x1FFFFFFFu : 0x7FFu)) std::abort();
        if (frame->isRemote && !frame->data.empty()) std::abort();
        if (!frame->timestamp || *frame->timestamp % 1000 != 0) std::abort();
      } else {
        const auto& status = std::get<CANCore::CANStatusEvent>(event);
        if (status.kind != CANCore::CANStatusEvent::Kind::error || !status.busState || status.notice) std::abort();
        if (status.receiveOverrun && *status.busState != CANCore::CANBusState::active) std::abort();
      }
    }
    if (decoder.bufferedBytes() >= 21) std::abort();
  });
  return 0;
}
