#pragma once
// A Qt list model of the listed buses, for views of client applications.

#include <QAbstractListModel>
#include <QMetaObject>

#include <vector>

#include "PellixUI/BusListItem.h"

namespace PellixUI {

class BusCatalog;

/// One row per bus. Display is the title, the tooltip the state description, the decoration the
/// kind's symbol in the tint's colour; the other facts have roles of their own. Every text is
/// plain text. Main thread only.
class BusListModel final : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    HandleRole = Qt::UserRole + 1,  ///< quint64
    NameRole,                       ///< the device name
    DetailRole,
    SummaryRole,                    ///< empty QVariant when there is none
    SummarySeverityRole,            ///< int of BusHealth::Severity
    StateRole,                      ///< the state description
    KindRole,                       ///< int of BusKind
    TintRole,                       ///< int of BusTint
    ActiveRole,                     ///< bool
  };

  /// A model whose list the owner sets.
  explicit BusListModel(QObject* parent = nullptr);
  /// A model that follows the catalog's list; the catalog must outlive the model or be its
  /// parent's sibling that is destroyed later.
  explicit BusListModel(BusCatalog& catalog, QObject* parent = nullptr);

  /// Shows a new list. Rows are matched to buses by id: a bus that stays keeps its row (changed
  /// values are announced for it), and only buses that came, went or moved insert, remove or
  /// move rows.
  void setBuses(std::vector<BusListItem> buses);
  const std::vector<BusListItem>& buses() const { return buses_; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<BusListItem> buses_;
};

}  // namespace PellixUI
