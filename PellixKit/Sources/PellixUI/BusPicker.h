#pragma once
// A 280-pixel-wide panel that lists the broker's buses for choosing one or several, or explains
// why there are none (not installed, discovery failed, nothing offered) with a retry button; an
// optional footer and an optional message line. Main thread only.

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PellixUI/BusListItem.h"
#include "PellixUI/BusSelection.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace PellixUI {

class BusCatalog;
class BusRow;

/// A line under the picker: a failure (red) or a note (secondary colour).
struct BusPickerMessage {
  enum class Kind { failure, note };
  Kind kind = Kind::note;
  std::string text;

  static BusPickerMessage failure(std::string text) { return {Kind::failure, std::move(text)}; }
  static BusPickerMessage note(std::string text) { return {Kind::note, std::move(text)}; }
  bool operator==(const BusPickerMessage&) const = default;
};

struct BusPickerMetrics {
  static constexpr int width = 280;
  static constexpr int maximumListHeight = 480;
};

/// What a picker shows when it is given its list directly.
struct BusPickerContent {
  std::vector<BusListItem> buses;
  std::optional<std::string> discoveryError;
  bool pellixIsMissing = false;
  std::function<void()> onRetry;                    ///< no retry button without it
  std::function<void(const BusListItem&)> onPick;  ///< runs after the selection changed
  std::optional<BusPickerMessage> message;
};

class BusPicker final : public QWidget {
  Q_OBJECT

 public:
  /// A picker given its list and state. `title` is already in the user's language (the client
  /// application's own text); `footer`, when given, becomes the picker's child.
  BusPicker(QString title, BusSelection selection, BusPickerContent content, QWidget* footer = nullptr,
            QWidget* parent = nullptr);

  /// A picker over a catalog: it follows the catalog's list and errors, retries through it, and
  /// while it is on screen starts it and counts as one of its live-update users. It never stops
  /// the catalog, which must outlive the picker.
  BusPicker(QString title, BusCatalog& catalog, BusSelection selection,
            std::function<void(const BusListItem&)> onPick = {}, std::optional<BusPickerMessage> message = {},
            QWidget* footer = nullptr, QWidget* parent = nullptr);

  /// A picker that is destroyed while on screen gives up its live-update user.
  ~BusPicker() override;

  /// Shows new content. Rows are matched to buses by id: a bus that stays listed keeps its row,
  /// updated in place; only rows of buses that came or went are added or removed.
  void setContent(BusPickerContent content);
  const BusPickerContent& content() const { return content_; }
  void setMessage(std::optional<BusPickerMessage> message);

  /// Re-reads the selection for every row (after the client changed it itself).
  void refreshSelection();

  /// What the content area shows now.
  enum class State { list, notInstalled, discoveryError, empty };
  State state() const;

  /// The rows in list order (for tests and accessibility tools). A bus keeps its row while it
  /// stays listed.
  std::vector<BusRow*> rows() const;
  /// Picks a bus as a press on its row does.
  void pick(std::uint64_t handle);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildSections();
  void applyContent();  // shows what the content says, updating what is on show in place
  void updateRows();
  void fitList();
  void restyle();
  void followCatalog();

  QString title_;
  BusSelection selection_;
  BusPickerContent content_;
  QWidget* footer_ = nullptr;
  BusCatalog* catalog_ = nullptr;
  std::function<void()> onShow_;
  std::function<void()> onHide_;
  bool shown_ = false;  // onShow ran and onHide has not yet

  // Every section exists for the picker's whole life and is shown or hidden as the content
  // says, so that scroll position, focus and selection survive every change.
  QLabel* heading_ = nullptr;
  QWidget* headingDivider_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* listBody_ = nullptr;
  QVBoxLayout* rowsColumn_ = nullptr;
  QLabel* prompt_ = nullptr;
  QLabel* download_ = nullptr;
  QPushButton* retry_ = nullptr;
  QWidget* footerDivider_ = nullptr;
  QWidget* footerBox_ = nullptr;
  QWidget* messageDivider_ = nullptr;
  QLabel* message_ = nullptr;
  std::vector<BusRow*> rows_;
};

}  // namespace PellixUI
