// The CSS receive path: the adapter's byte stream, cut into reads of arbitrary sizes, through one
// record decoder. Each chunk starts with its length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <span>

#include "ChunkedInput.h"
#include "CSSCAN/Protocol/CSSCANCodec.h"
#include "CSSCAN/Protocol/CSSCANProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CSSCAN::CSSCANDecoder decoder;
  FuzzSupport::forEachChunk(std::span<const std::uint8_t>(data, size), [&](std::span<const std::uint8_t> chunk) {
    for (const auto& record : decoder.decode(chunk)) {
      const auto& frame = record.frame;
      if (frame.data.size() > (frame.isFD ? 64u : 8u)) std::abort();
      if (frame.isFD && frame.isRemote) std::abort();
      if (frame.isRemote && !frame.data.empty()) std::abort();
      if (frame.id > 0x1FFFFFFFu || frame.bitrateSwitch || frame.isTransmit || !frame.timestamp) std::abort();
      // Sending back what was received never crashes (it may be refused).
      try {
        (void)CSSCAN::CSSCANEncoder::encode(frame);
      } catch (const std::exception&) {
      }
    }
    if (decoder.bufferedBytes() > CSSCAN::CSSCANProtocol::maxStuffedRecord) std::abort();
  });
  return 0;
}
