#include "PellixUI/BusListModel.h"

#include <QGuiApplication>
#include <QPalette>

#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixUI {

BusListModel::BusListModel(QObject* parent) : QAbstractListModel(parent) {}

BusListModel::BusListModel(BusCatalog& catalog, QObject* parent) : QAbstractListModel(parent) {
  setBuses(catalog.buses());
  connect(&catalog, &BusCatalog::busesChanged, this, [this, &catalog] { setBuses(catalog.buses()); });
}

void BusListModel::setBuses(std::vector<BusListItem> buses) {
  if (buses == buses_) return;
  bool sameRows = buses.size() == buses_.size();
  for (std::size_t i = 0; sameRows && i < buses.size(); ++i) sameRows = buses[i].id() == buses_[i].id();
  if (!sameRows) {
    beginResetModel();
    buses_ = std::move(buses);
    endResetModel();
    return;
  }
  std::vector<int> changed;
  for (std::size_t i = 0; i < buses.size(); ++i)
    if (!(buses[i] == buses_[i])) changed.push_back(static_cast<int>(i));
  buses_ = std::move(buses);
  for (int row : changed) emit dataChanged(index(row), index(row));
}

int BusListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(buses_.size());
}

QVariant BusListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= buses_.size()) return {};
  const BusListItem& bus = buses_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(bus.title());
    case Qt::ToolTipRole:
    case StateRole:
      return QString::fromStdString(BusAppearance::stateDescription(bus));
    case Qt::DecorationRole:
      return BusGlyphs::icon(BusAppearance::symbol(bus.kind),
                             BusPalette::color(BusAppearance::tint(bus), QGuiApplication::palette()));
    case HandleRole:
      return QVariant::fromValue<quint64>(bus.id());
    case NameRole:
      return QString::fromStdString(bus.device.name);
    case DetailRole:
      return QString::fromStdString(bus.detail());
    case SummaryRole: {
      const auto summary = bus.summary();
      return summary ? QVariant(QString::fromStdString(*summary)) : QVariant();
    }
    case SummarySeverityRole:
      return static_cast<int>(bus.summarySeverity());
    case KindRole:
      return static_cast<int>(bus.kind);
    case TintRole:
      return static_cast<int>(BusAppearance::tint(bus));
    case ActiveRole:
      return bus.isActive;
    default:
      return {};
  }
}

QHash<int, QByteArray> BusListModel::roleNames() const {
  auto names = QAbstractListModel::roleNames();
  names[HandleRole] = "handle";
  names[NameRole] = "name";
  names[DetailRole] = "detail";
  names[SummaryRole] = "summary";
  names[SummarySeverityRole] = "summarySeverity";
  names[StateRole] = "state";
  names[KindRole] = "kind";
  names[TintRole] = "tint";
  names[ActiveRole] = "active";
  return names;
}

}  // namespace PellixUI
