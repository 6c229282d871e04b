#pragma once
// A bus's diagnostics window: owns the bus's model and shows its view. Its frame is remembered per
// bus (under "diagnostics-" and the bus name): its normal frame and whether it is maximised, each
// on its own, so that a window that comes back maximised goes back to its own frame when it is
// made normal. Closing it stops the model and tells the owner.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QMargins>
#include <QRect>
#include <QWidget>

namespace PellixApp {

class BrokerService;
class BusDiagnosticsModel;
class DiagnosticsView;

class DiagnosticsWindow : public QWidget {
  Q_OBJECT
 public:
  DiagnosticsWindow(std::string busName, BrokerService& service, std::function<void(const std::string&)> onClose);
  ~DiagnosticsWindow() override;

  const std::string& busName() const noexcept { return busName_; }
  BusDiagnosticsModel& model() const noexcept { return *model_; }
  DiagnosticsView& view() const noexcept { return *view_; }
  /// The key its frame is saved under.
  std::string autosaveName() const { return "diagnostics-" + busName_; }
  /// The frame fitted into `room` (the screen's available area less the window's decorations):
  /// no larger than the room unless `minimum` needs it, moved in where it sticks out, and centred
  /// when it is a new window's.
  static QRect fittedFrame(const QRect& frame, const QSize& minimum, const QRect& room, bool centred);

 protected:
  bool event(QEvent* event) override;
  bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  /// The screen's available area the window belongs on.
  QRect availableArea() const;
  /// Neither maximised, minimised nor full screen.
  bool isNormal() const;
  /// The room for the window's frame on the available area, less its decorations as far as they
  /// are known.
  QRect room() const;
  /// Fits the shown normal window's frame, title bar included, into the available area whenever
  /// the window manager has given it margins other than those it was last fitted with: first
  /// once it has framed it (before that the margins are unknown, taken as none), then each time
  /// it tells other ones.
  void fitFrameToNewMargins();
  /// Takes the shown window's place and size as its normal frame while it is neither maximised
  /// nor minimised.
  void noteNormalFrame();
  /// A window made normal again takes its normal frame, fitted into the room.
  void restoreNormalFrame();

  std::string busName_;
  BrokerService& service_;
  std::function<void(const std::string&)> onClose_;
  std::unique_ptr<BusDiagnosticsModel> model_;
  DiagnosticsView* view_ = nullptr;
  /// The margins of the normal window's frame when it was last fitted. A window manager may
  /// give a maximised window other margins (openbox gives it no borders at the sides and the
  /// bottom), and tells the normal window's only after its new state.
  std::optional<QMargins> fittedMargins_;
  /// _NET_FRAME_EXTENTS, the property in which an X window manager tells the frame's margins.
  std::uint32_t frameExtentsAtom_ = 0;
  /// Where the window stands when it is neither maximised nor minimised.
  QRect normalFrame_;
};

}  // namespace PellixApp
