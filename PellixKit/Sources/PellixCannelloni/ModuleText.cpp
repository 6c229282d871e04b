/*
 * Looks up the module's texts through CANLocalization under `textDomain`.
 */
#include "PellixCannelloni/ModuleText.h"

namespace PellixCannelloni {

std::string moduleString(std::string_view english) { return CANCore::CANLocalization::text(textDomain, english); }

}  // namespace PellixCannelloni
