/*
 * Formats a protocol version as text, major and minor joined by a dot.
 */
#include "PellixProtocol/ProtocolVersion.h"

namespace PellixProtocol {

std::string ProtocolVersion::description() const {
  return std::to_string(static_cast<unsigned>(major)) + "." + std::to_string(static_cast<unsigned>(minor));
}

}  // namespace PellixProtocol
