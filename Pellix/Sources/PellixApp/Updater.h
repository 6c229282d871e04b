#pragma once
// The application's link to a self-update service. No such service can be installed on this
// system, so the standard controller can never check: the menu shows "Check for Updates…"
// disabled. The hooks a service would call are here, so another controller can plug in.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace PellixApp {

/// What the menu needs of an update service.
class UpdateController {
 public:
  virtual ~UpdateController() = default;
  /// Whether a check can start now.
  virtual bool canCheckForUpdates() const = 0;
  /// Starts a check the user asked for.
  virtual void checkForUpdates() = 0;
};

/// The controller used when no update service is available: it can never check.
class NoUpdateController final : public UpdateController {
 public:
  bool canCheckForUpdates() const override { return false; }
  void checkForUpdates() override {}
};

/// Keeps the version of an update found without the user asking; all calls on the main thread.
class Updater {
 public:
  explicit Updater(std::unique_ptr<UpdateController> controller = std::make_unique<NoUpdateController>());

  const std::optional<std::string>& pendingVersion() const noexcept { return pendingVersion_; }
  UpdateController& controller() const noexcept { return *controller_; }
  /// Called after `pendingVersion` changes.
  std::function<void()> onChange;

  // --- Hooks for the update service -------------------------------------------------------
  /// Gentle reminders of scheduled updates are supported.
  static constexpr bool supportsGentleScheduledUpdateReminders() noexcept { return true; }
  /// An update is about to be shown; one found by a check the user did not start is kept.
  void willShowUpdate(bool userInitiated, const std::string& displayVersion);
  /// The user looked at the update.
  void didAttendToUpdate();
  /// The service finished with the update.
  void didFinishUpdateSession();

 private:
  void setPendingVersion(std::optional<std::string> version);

  std::optional<std::string> pendingVersion_;
  std::unique_ptr<UpdateController> controller_;
};

}  // namespace PellixApp
