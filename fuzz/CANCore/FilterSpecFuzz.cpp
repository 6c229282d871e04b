// Filter text from a user or a client: parsing either gives filters within the identifier
// ranges or a parse error; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CANCore/CANFilter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const CANCore::CANFilter& filter : CANCore::CANFilter::parse(text)) {
      const std::uint32_t limit = filter.extended ? 0x1FFFFFFF : 0x7FF;
      if (filter.id > limit || filter.mask > limit) std::abort();
      CANCore::CANFilterBox box;
      box.set({filter});
      (void)box.passes(CANCore::CANFrame(filter.id, filter.extended));
    }
  } catch (const CANCore::CANFilterParseException& e) {
    if (e.error().spec.size() > size || e.error().reason.empty()) std::abort();
  }
  try {
    (void)CANCore::CANFilter::fromSpec(text);
  } catch (const CANCore::CANFilterParseException&) {
  }
  return 0;
}
