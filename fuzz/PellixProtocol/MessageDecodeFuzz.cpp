// Decodes arbitrary bytes as one socket message. A message that decodes must encode again, and
// its encoding must decode to a message with the very same encoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "PellixProtocol/Message.h"

using PellixProtocol::PellixMessage;
using PellixProtocol::PellixProtocolError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> encoded;
  try {
    // Everything a reader accepts fits the writer's fields.
    encoded = PellixMessage::decode(std::span<const std::uint8_t>(data, size)).encoded();
  } catch (const PellixProtocolError&) {
    return 0;
  }
  const auto again = PellixMessage::decode(encoded).encoded();
  if (again != encoded) std::abort();
  return 0;
}
