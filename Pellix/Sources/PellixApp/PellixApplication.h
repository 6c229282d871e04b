#pragma once
// The application object: builds the broker service and the updater at launch and decides
// how a quit ends. A quit from the system (log-out, SIGTERM) ends at once; any other quit
// refreshes the snapshot first and asks the user while client programs use a bus.

#include <functional>
#include <memory>

#include <QObject>

#include "PellixApp/BrokerService.h"
#include "PellixApp/QuitConfirmation.h"
#include "PellixApp/Updater.h"

namespace PellixApp {

class PellixApplication : public QObject {
  Q_OBJECT
 public:
  explicit PellixApplication(BrokerService::Options options, QObject* parent = nullptr);
  ~PellixApplication() override;

  BrokerService& service() noexcept { return *service_; }
  Updater& updater() noexcept { return *updater_; }

  /// A quit the user asked for: refresh, then ask when some bus has a subscriber. `decided`
  /// runs on the main thread with the answer (true: the application quits).
  void requestQuit(std::function<void(bool quits)> decided = {});
  /// A quit from the system: no question.
  void systemQuit();

  /// Asks the user; replaceable so that tests answer instead of a modal dialog.
  std::function<bool(const QuitConfirmation&)> confirmQuit = [](const QuitConfirmation& question) {
    return question.confirm();
  };
  /// Ends the event loop; replaceable for tests.
  std::function<void()> quit;

 private:
  std::unique_ptr<BrokerService> service_;
  std::unique_ptr<Updater> updater_;
};

}  // namespace PellixApp
