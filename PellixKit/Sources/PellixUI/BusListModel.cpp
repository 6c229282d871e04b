/*
 * Presents a list of buses to Qt views and turns each new list into the row changes that lead to
 * it. A list arrives through setBuses(), either from the owner or from the catalog's change
 * signal, and is compared with the rows on show. Removals come first, then one pass from the top
 * inserts, moves and updates rows. Views read the result back through data(), which computes
 * texts, icons and numbers from the stored item on request.
 */
#include "PellixUI/BusListModel.h"

#include <QGuiApplication>
#include <QPalette>

#include <algorithm>
#include <map>

#include "PellixUI/BusCatalog.h"
#include "PellixUI/BusGlyphs.h"
#include "PellixUI/BusPalette.h"

namespace PellixUI {

BusListModel::BusListModel(QObject* parent) : QAbstractListModel(parent) {}

BusListModel::BusListModel(BusCatalog& catalog, QObject* parent) : QAbstractListModel(parent) {
  setBuses(catalog.buses());
  // The signal reports only later changes, so the current list is taken first. With `this` as
  // context, the connection ends when the model is destroyed.
  connect(&catalog, &BusCatalog::busesChanged, this, [this, &catalog] { setBuses(catalog.buses()); });
}

void BusListModel::setBuses(std::vector<BusListItem> buses) {
  if (buses == buses_) return;
  if (buses_.empty()) {  // nothing on show to keep
    beginResetModel();
    buses_ = std::move(buses);
    endResetModel();
    return;
  }
  // Rows are buses identified by id: a bus that stays keeps its row (and the views their
  // selection, current row and scroll position); only rows of buses that went or came are
  // removed or inserted, and a bus that moved is moved.
  std::map<std::uint64_t, int> wanted;
  // Counting ids, rather than only noting them, handles duplicates. With A, A, B on show and A, C
  // wanted, the first A uses up the count, so the second A and B are removed.
  for (const auto& bus : buses) ++wanted[bus.id()];
  std::vector<bool> keep(buses_.size());
  for (std::size_t i = 0; i < buses_.size(); ++i) {
    auto it = wanted.find(buses_[i].id());
    keep[i] = it != wanted.end() && it->second-- > 0;
  }
  // Going from the end keeps the lower indexes in step with `keep` while rows are erased.
  for (int i = static_cast<int>(buses_.size()) - 1; i >= 0; --i) {
    if (keep[static_cast<std::size_t>(i)]) continue;
    beginRemoveRows(QModelIndex(), i, i);
    buses_.erase(buses_.begin() + i);
    endRemoveRows();
  }
  // Before each step, rows 0 to i-1 already match the new list. From A, B, C to C, A, B, step 0
  // moves C from row 2 to row 0 and the other steps find their bus in place. No surplus rows
  // remain at the end, because each kept row has its own match.
  for (int i = 0; i < static_cast<int>(buses.size()); ++i) {
    const BusListItem& bus = buses[static_cast<std::size_t>(i)];
    auto from = std::find_if(buses_.begin() + i, buses_.end(),
                             [&](const BusListItem& shown) { return shown.id() == bus.id(); });
    if (from == buses_.end()) {
      beginInsertRows(QModelIndex(), i, i);
      buses_.insert(buses_.begin() + i, bus);
      endInsertRows();
      continue;
    }
    const int at = static_cast<int>(from - buses_.begin());
    // The search starts at i, so a move always goes upwards. Qt rejects moving a row onto itself,
    // hence the test.
    if (at != i) {
      beginMoveRows(QModelIndex(), at, at, QModelIndex(), i);
      // Taken out before the erase, which destroys the element and invalidates `from`.
      BusListItem moved = std::move(*from);
      buses_.erase(from);
      buses_.insert(buses_.begin() + i, std::move(moved));
      endMoveRows();
    }
    if (!(buses_[static_cast<std::size_t>(i)] == bus)) {
      buses_[static_cast<std::size_t>(i)] = bus;
      // No roles are named, so views treat all of the row's roles as changed.
      emit dataChanged(index(i), index(i));
    }
  }
}

int BusListModel::rowCount(const QModelIndex& parent) const {
  // The list is flat: a valid parent is a row, and rows have no children.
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
      // The icon is painted on each request with the application's palette of that moment.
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
  // Starting from the base names keeps Qt's standard ones, such as "display", usable in QML.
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
