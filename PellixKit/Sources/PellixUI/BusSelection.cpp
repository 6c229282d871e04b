/*
 * Answers and changes a picker's choice through the client's getter and setter, keeping no copy,
 * so each query reads the value as it is now.
 */
#include "PellixUI/BusSelection.h"

namespace PellixUI {

BusSelection BusSelection::single(BusBinding<std::optional<Handle>> binding, bool allowsDeselection) {
  return BusSelection(Single{std::move(binding), allowsDeselection});
}

BusSelection BusSelection::multiple(BusBinding<std::set<Handle>> binding) {
  return BusSelection(Multiple{std::move(binding)});
}

bool BusSelection::isSelected(Handle handle) const {
  if (const auto* single = std::get_if<Single>(&storage_)) {
    const auto value = single->binding.get ? single->binding.get() : std::nullopt;
    return value && *value == handle;
  }
  const auto& multiple = std::get<Multiple>(storage_);
  return multiple.binding.get && multiple.binding.get().contains(handle);
}

void BusSelection::pick(Handle handle) const {
  if (const auto* single = std::get_if<Single>(&storage_)) {
    if (!single->binding.set) return;
    // Without a getter the current value counts as none, so a pick sets the handle and never
    // clears it.
    const auto value = single->binding.get ? single->binding.get() : std::nullopt;
    if (single->allowsDeselection && value && *value == handle)
      single->binding.set(std::nullopt);
    else
      single->binding.set(handle);
    return;
  }
  const auto& multiple = std::get<Multiple>(storage_);
  if (!multiple.binding.set) return;
  auto set = multiple.binding.get ? multiple.binding.get() : std::set<Handle>{};
  // erase() returns 0 when the handle was absent: picking 2 turns {1, 2} into {1}, and picking 3
  // turns it into {1, 2, 3}.
  if (!set.erase(handle)) set.insert(handle);
  multiple.binding.set(std::move(set));
}

}  // namespace PellixUI
