#pragma once
// One bus in a picker: a checkmark when chosen, the kind's symbol in the tint's colour, the
// title, the detail and, when there is one, the summary. Every text is shown as plain text.
// A title wraps; a detail too long for the row is shortened in the middle of its serial number
// (then of its name), so that markers such as " · read-only" stay in view, and the row's
// tooltip then holds the whole text. For assistive technology the row is one element.

#include <QString>
#include <QWidget>

#include "PellixUI/BusListItem.h"

class QFontMetrics;
class QLabel;

namespace PellixUI {

class BusRow final : public QWidget {
  Q_OBJECT

 public:
  BusRow(BusListItem bus, bool isSelected, QWidget* parent = nullptr);

  const BusListItem& bus() const { return bus_; }
  /// Shows another state of the same (or another) bus in place.
  void setBus(BusListItem bus);
  bool isSelected() const { return isSelected_; }
  void setSelected(bool selected);

  /// The title, the detail, the state description and, when chosen, "selected", joined with
  /// ", ": the row's name for assistive technology.
  QString accessibleLabel() const;

  QLabel* titleLabel() const { return title_; }
  QLabel* detailLabel() const { return detail_; }
  QLabel* summaryLabel() const;  ///< null without a summary

  /// The detail as it fits `width` pixels in `metrics`: the whole detail when it fits, else the
  /// serial number shortened in its middle, else the name as well; the parts after the name and
  /// serial number are kept whole.
  static QString fittedDetail(const BusListItem& bus, const QFontMetrics& metrics, int width);

 signals:
  /// The row's texts, tooltip or accessible name changed.
  void presentationChanged();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void paintGlyphs();
  void refreshTexts();
  void refreshToolTip();

  BusListItem bus_;
  bool isSelected_;
  QLabel* check_ = nullptr;
  QLabel* symbol_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* summary_ = nullptr;
};

}  // namespace PellixUI
