// Feeds arbitrary bytes to a frame decoder in chunks chosen by the input itself and checks that
// the chunking changes nothing: the same messages, or the same error, as one push of everything.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "PellixProtocol/Framing.h"

using namespace PellixProtocol;

namespace {

struct Outcome {
  std::vector<std::vector<std::uint8_t>> messages;
  std::optional<PellixProtocolError> error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the chunk sizes; the rest is the stream.
  std::uint32_t state = (std::uint32_t{data[0]} << 8 | data[1]) * 2654435761u + 1;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  Outcome whole;
  {
    PellixFrameDecoder decoder;
    try {
      for (const auto& message : decoder.push(stream)) whole.messages.push_back(message.encoded());
    } catch (const PellixProtocolError& error) {
      whole.error = error;
    }
  }

  Outcome chunked;
  PellixFrameDecoder decoder;
  std::size_t offset = 0;
  while (offset < stream.size() && !chunked.error) {
    state = state * 1664525u + 1013904223u;
    const std::size_t limit = (state >> 28) < 8 ? 16 : 65536;  // mostly small chunks, some large
    const std::size_t chunk = std::min<std::size_t>(1 + (state >> 8) % limit, stream.size() - offset);
    try {
      for (const auto& message : decoder.push(stream.subspan(offset, chunk))) {
        chunked.messages.push_back(message.encoded());
      }
    } catch (const PellixProtocolError& error) {
      chunked.error = error;
      // A failed decoder stays failed.
      try {
        (void)decoder.push(stream.subspan(0, 0));
        std::abort();
      } catch (const PellixProtocolError& again) {
        if (!(again == error)) std::abort();
      }
    }
    offset += chunk;
  }

  if (whole.error != chunked.error) std::abort();
  // Without an error both saw every message; with one, the whole push returned nothing and the
  // chunked pushes returned only messages that came before the bad frame.
  if (!whole.error && whole.messages != chunked.messages) std::abort();
  if (whole.error && !whole.messages.empty()) std::abort();
  return 0;
}
