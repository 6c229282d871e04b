#pragma once
// The content of a bus's diagnostics window: header, verdict banner, the sections Checks,
// Interface, Counters and Apps, and the button bar ("Copy Report", "Find Bit Rate…"). It shows
// its model's record and presents the model's scan in a sheet. Every text is drawn as plain text.

#include <functional>
#include <memory>

#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QStackedLayout;

namespace PellixBroker {
struct BusDiagnostics;
}

namespace PellixApp {

class BusDiagnosticsModel;
class ScanSheet;

class DiagnosticsView : public QWidget {
  Q_OBJECT
 public:
  explicit DiagnosticsView(BusDiagnosticsModel& model, QWidget* parent = nullptr);
  ~DiagnosticsView() override;

  /// Redraws from the model (connected to its changes).
  void reload();
  /// The seconds since 1970 the durations are measured to; the clock by default.
  std::function<double()> now;

  bool isLoading() const;
  QPushButton* copyButton() const noexcept { return copy_; }
  QPushButton* scanButton() const noexcept { return scan_; }
  ScanSheet* sheet() const noexcept { return sheet_.get(); }
  QWidget* content() const noexcept { return content_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  struct Parts;
  void updateSheet();
  void build(const PellixBroker::BusDiagnostics& d);
  void fill(const PellixBroker::BusDiagnostics& d);

  BusDiagnosticsModel& model_;
  QStackedLayout* stack_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QPushButton* copy_ = nullptr;
  QPushButton* scan_ = nullptr;
  std::unique_ptr<ScanSheet> sheet_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace PellixApp
