// The CANdapter receive path: the adapter's byte stream, cut into reads of arbitrary sizes,
// through one line decoder. Each chunk starts with its length.
#include <cstddef>
#include <exception>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "ChunkedInput.h"
#include "CANdapter/Protocol/SLCANCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CANdapter::SLCANDecoder decoder;
  FuzzSupport::forEachChunk(std::span<const std::uint8_t>(data, size), [&](std::span<const std::uint8_t> chunk) {
    for (const auto& event : decoder.decode(chunk)) {
      const auto* frame = std::get_if<CANCore::CANFrame>(&event);
      if (frame == nullptr) std::abort();  // frames only
      if (frame->data.size() > 8 || frame->isFD || frame->isRemote || frame->isTransmit) std::abort();
      if (frame->id > (frame->isExtended ? 0xFFFFFFFFu : 0xFFFu)) std::abort();
      if (frame->sharedTimestamp) std::abort();
      // Re-encoding a frame the decoder accepted never crashes (it may refuse it).
      try {
        (void)CANdapter::SLCANEncoder::encode(*frame);
      } catch (const std::exception&) {
      }
    }
    if (decoder.bufferedBytes() > CANdapter::SLCANDecoder::maxLineLength) std::abort();
  });
  return 0;
}
