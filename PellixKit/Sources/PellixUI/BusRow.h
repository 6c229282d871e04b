#pragma once
// One bus in a picker: a checkmark when chosen, the kind's symbol in the tint's colour, the
// title, the detail and, when there is one, the summary. Every text is shown as plain text.

#include <QWidget>

#include "PellixUI/BusListItem.h"

class QLabel;

namespace PellixUI {

class BusRow final : public QWidget {
  Q_OBJECT

 public:
  BusRow(BusListItem bus, bool isSelected, QWidget* parent = nullptr);

  const BusListItem& bus() const { return bus_; }
  bool isSelected() const { return isSelected_; }
  void setSelected(bool selected);

  /// The title, the detail, the state description and, when chosen, "selected", joined with
  /// ", ": the row's name for assistive technology.
  QString accessibleLabel() const;

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* summaryLabel() const { return summary_; }  ///< null without a summary

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void paintGlyphs();

  BusListItem bus_;
  bool isSelected_;
  QLabel* check_ = nullptr;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* summary_ = nullptr;
};

}  // namespace PellixUI
