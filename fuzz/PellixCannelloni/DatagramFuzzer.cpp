// Any bytes as one received cannelloni datagram: decoding either yields events or throws the
// codec's own error, and every frame decoded re-encodes to a frame that decodes the same (a
// remote request as the classic remote request it is sent as).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "PellixCannelloni/CannelloniCodec.h"

using PellixCannelloni::CannelloniCodec;
using PellixCannelloni::CannelloniDecodeError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<CANCore::CANEvent> events;
  try {
    events = CannelloniCodec::decodeDatagram(std::span<const std::uint8_t>(data, size));
  } catch (const CannelloniDecodeError&) {
    return 0;
  }
  for (const auto& event : events) {
    const auto* frame = std::get_if<CANCore::CANFrame>(&event);
    if (!frame) continue;
    if (frame->data.size() > (frame->isFD ? 64u : 8u)) std::abort();
    auto bytes = CannelloniCodec::encodeFrame(*frame);
    std::size_t position = 0;
    auto again = CannelloniCodec::decodeFrame(bytes, position);
    // A remote request goes out like a classic one: no FD mark, flags or data.
    auto expected = *frame;
    if (expected.isRemote) {
      expected.isFD = expected.bitrateSwitch = expected.errorStateIndicator = false;
      expected.data.clear();
    }
    if (position != bytes.size() || !(std::get<CANCore::CANFrame>(again) == expected)) std::abort();
  }
  return 0;
}
