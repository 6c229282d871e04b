#include "PellixUI/CatalogTimers.h"

#include <QCoreApplication>
#include <QTimer>

namespace PellixUI {
namespace {

// The action runs from a single-shot timer whose receiver is the application object, so the
// handle may be dropped at any moment, even from inside its own action: a dropped handle only
// clears the flag the action checks.
class QtPendingTimer final : public PendingTimer {
 public:
  QtPendingTimer(std::chrono::milliseconds delay, std::function<void()> action) {
    QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(),
                       [alive = alive_, action = std::move(action)] {
                         if (*alive) action();
                       });
  }
  ~QtPendingTimer() override { *alive_ = false; }

 private:
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class QtTimers final : public CatalogTimers {
 public:
  std::unique_ptr<PendingTimer> schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
    return std::make_unique<QtPendingTimer>(delay, std::move(action));
  }
};

}  // namespace

std::shared_ptr<CatalogTimers> CatalogTimers::qt() { return std::make_shared<QtTimers>(); }

}  // namespace PellixUI
