// The gs_usb receive path: bytes from the adapter's bulk IN pipe, cut into reads of arbitrary
// sizes, through one decoder. The first byte chooses timestamps and echo delivery; each later
// chunk starts with its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "ChunkedInput.h"
#include "CANable/Protocol/GSUSBCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CANable::GSUSBDecoder decoder((data[0] & 1) != 0, (data[0] & 2) != 0);
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  FuzzSupport::forEachChunk(input, [&](std::span<const std::uint8_t> chunk) {
    for (const auto& event : decoder.decode(chunk)) {
      if (const auto* frame = std::get_if<CANCore::CANFrame>(&event)) {
        if (frame->data.size() > 8 || frame->isFD) std::abort();
        if (frame->id > (frame->isExtended ? 0x1FFFFFFFu : 0x7FFu)) std::abort();
        if (frame->isRemote && !frame->data.empty()) std::abort();
        if (frame->isTransmit && (data[0] & 2) == 0) std::abort();
      } else {
        const auto& status = std::get<CANCore::CANStatusEvent>(event);
        if (!status.busState || status.notice) std::abort();
      }
    }
    if (decoder.bufferedBytes() >= decoder.frameSize()) std::abort();
  });
  return 0;
}
