/*
 * Keeps one pending version and reports it only when it changes, so attending to an update and
 * then finishing its session notifies once.
 */
#include "PellixApp/Updater.h"

namespace PellixApp {

Updater::Updater(std::unique_ptr<UpdateController> controller) : controller_(std::move(controller)) {
  // A caller can pass null explicitly, and controller() dereferences the pointer unchecked.
  if (!controller_) controller_ = std::make_unique<NoUpdateController>();
}

void Updater::willShowUpdate(bool userInitiated, const std::string& displayVersion) {
  if (userInitiated) return;
  setPendingVersion(displayVersion);
}

void Updater::didAttendToUpdate() { setPendingVersion(std::nullopt); }

void Updater::didFinishUpdateSession() { setPendingVersion(std::nullopt); }

void Updater::setPendingVersion(std::optional<std::string> version) {
  if (pendingVersion_ == version) return;
  pendingVersion_ = std::move(version);
  if (onChange) onChange();
}

}  // namespace PellixApp
