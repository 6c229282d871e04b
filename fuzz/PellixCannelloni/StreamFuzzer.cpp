// Any bytes as a TCP stream, fed in chunks whose sizes the first byte chooses: the decoder
// either yields frames or throws its own error, and a drained decoder never holds more than one
// frame's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "PellixCannelloni/CannelloniCodec.h"

using PellixCannelloni::CannelloniCodec;
using PellixCannelloni::CannelloniDecodeError;
using PellixCannelloni::CannelloniStreamDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = static_cast<std::size_t>(data[0] % 97) + 1;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  CannelloniStreamDecoder decoder;
  try {
    while (!rest.empty()) {
      auto n = std::min(chunk, rest.size());
      decoder.append(rest.first(n));
      rest = rest.subspan(n);
      while (decoder.next()) {
      }
      if (decoder.buffer().size() > CannelloniCodec::maxFrameSize) std::abort();
    }
  } catch (const CannelloniDecodeError&) {
  }
  return 0;
}
