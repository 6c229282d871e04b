#include "PellixApp/MenuClosing.h"

namespace PellixApp {

bool opensAgain(const MenuClosing& closing) {
  // Closed by the user, by a chosen item, or while the application was not the active one.
  if (!closing.activeWhenOpened || closing.activeNow) return false;
  if (closing.managerActiveNow && closing.managerActiveNow->isAnotherApplications() &&
      closing.managerActiveNow != closing.managerActiveWhenOpened)
    return false;
  const bool oursWasActive = !closing.managerActiveWhenOpened || closing.managerActiveWhenOpened->ours;
  return !(closing.focusWindowOnScreen && oursWasActive);
}

}  // namespace PellixApp
