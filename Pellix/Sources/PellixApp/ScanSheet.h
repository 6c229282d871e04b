#pragma once
// The bit-rate scan sheet of a diagnostics window: the rates tried so far, the one being tried,
// the verdict and the buttons. Shown while the window's model holds a scan; every text is plain.

#include <QDialog>
#include <QRect>

#include "PellixApp/DiagnosticsText.h"

class QVBoxLayout;
class QPushButton;

namespace PellixApp {

class BusDiagnosticsModel;

class ScanSheet : public QDialog {
  Q_OBJECT
 public:
  ScanSheet(BusDiagnosticsModel& model, QWidget* parent = nullptr);

  /// Shows the model's current scan; call after every change of the model.
  void update();
  const ScanSheetContent& content() const noexcept { return content_; }
  /// The button of an action, if shown.
  QPushButton* button(ScanSheetContent::Button::Action action) const;

 protected:
  /// Closing the sheet from the window's side dismisses the scan.
  void reject() override;

 private:
  void keepButtonsInPlace(const QRect& before);

  BusDiagnosticsModel& model_;
  ScanSheetContent content_;
  QWidget* body_ = nullptr;
  std::vector<std::pair<ScanSheetContent::Button::Action, QPushButton*>> buttons_;
};

}  // namespace PellixApp
