// The Korlan receive scanner: bytes from the adapter's message pipe, cut into reads of arbitrary
// sizes, through one decoder. Each chunk starts with its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "Korlan/Protocol/KorlanCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Korlan::KorlanDecoder decoder;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    const auto chunk = rest.subspan(1, length);
    rest = rest.subspan(1 + length);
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
  }
  return 0;
}
