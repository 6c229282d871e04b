#include "PellixBroker/ModuleText.h"

namespace PellixBroker {

std::string moduleString(std::string_view english) { return CANCore::CANLocalization::text(textDomain, english); }

std::string modulePlural(std::string_view format, std::int64_t count) {
  const auto magnitude = count < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(count)
                                   : static_cast<std::uint64_t>(count);
  return CANCore::CANLocalization::formatPlural(textDomain, format, format, magnitude, count);
}

}  // namespace PellixBroker
