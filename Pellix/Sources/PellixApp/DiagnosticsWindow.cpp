#include "PellixApp/DiagnosticsWindow.h"

#include <algorithm>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "PellixApp/AppText.h"
#include "PellixApp/BrokerService.h"
#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsView.h"
#include "PellixApp/XcbSupport.h"

namespace PellixApp {

DiagnosticsWindow::DiagnosticsWindow(std::string busName, BrokerService& service,
                                     std::function<void(const std::string&)> onClose)
    : QWidget(nullptr, Qt::Window),
      busName_(std::move(busName)),
      service_(service),
      onClose_(std::move(onClose)),
      model_(std::make_unique<BusDiagnosticsModel>(busName_, service)) {
  setWindowTitle(QString::fromStdString(
      appFormat("%@ Diagnostics", "Title of the per-bus diagnostics window (bus name)", busName_)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new DiagnosticsView(*model_, this);
  layout->addWidget(view_);
  resize(560, 720);
  if (xcb_connection_t* const x = Xcb::connection()) frameExtentsAtom_ = Xcb::atom(x, "_NET_FRAME_EXTENTS");
  const auto stored = service_.settings().windowFrame(autosaveName());
  const bool placed = stored && stored->normal;
  if (placed) setGeometry(*stored->normal);
  // A new window is centred; a saved frame may come from a larger screen. Either way the whole
  // window, its title and its buttons, is on the screen's available area: here as far as its
  // frame is known before it is shown, and again once the window manager has framed it and
  // whenever it gives the frame other margins.
  if (const QRect fits = room(); fits.isValid()) setGeometry(fittedFrame(geometry(), minimumSizeHint(), fits, !placed));
  normalFrame_ = geometry();
  // Maximised last: a window given a geometry is a normal one again.
  if (stored && stored->maximized) setWindowState(Qt::WindowMaximized);
}

QRect DiagnosticsWindow::availableArea() const {
  const QScreen* screen = QGuiApplication::screenAt(geometry().center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

bool DiagnosticsWindow::isNormal() const {
  return !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

QRect DiagnosticsWindow::room() const {
  const QRect area = availableArea();
  if (!area.isValid()) return {};
  return area.marginsRemoved(windowHandle() ? windowHandle()->frameMargins() : QMargins());
}

bool DiagnosticsWindow::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  switch (event->type()) {
    // The window manager frames a window after it is mapped; the frame's margins become known
    // with the move or resize that follows, at the latest when the window is activated.
    case QEvent::Show:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::WindowActivate:
      fitFrameToNewMargins();
      noteNormalFrame();
      break;
    case QEvent::WindowStateChange:
      if (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMaximized) restoreNormalFrame();
      break;
    default:
      break;
  }
  return handled;
}

bool DiagnosticsWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
  // The window manager tells the frame's margins apart, openbox after the window's new state and
  // place: a window made normal may be placed while Qt still has the maximised window's margins.
  // Qt takes the new ones in as it handles this event, right after this, and sends the widget no
  // event of it: the frame is fitted once it has.
  if (eventType == "xcb_generic_event_t" && frameExtentsAtom_ != XCB_ATOM_NONE) {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
        static_cast<const xcb_property_notify_event_t*>(message)->atom == frameExtentsAtom_)
      QMetaObject::invokeMethod(this, [this] { fitFrameToNewMargins(); }, Qt::QueuedConnection);
  }
  return QWidget::nativeEvent(eventType, message, result);
}

void DiagnosticsWindow::fitFrameToNewMargins() {
  if (!isVisible() || !windowHandle() || !isNormal()) return;
  const QMargins margins = windowHandle()->frameMargins();
  if (margins.isNull() || margins == fittedMargins_) return;
  fittedMargins_ = margins;
  const QRect fits = room();
  if (!fits.isValid()) return;
  const QRect fitted = fittedFrame(geometry(), minimumSizeHint(), fits, false);
  if (fitted != geometry()) setGeometry(fitted);
}

void DiagnosticsWindow::noteNormalFrame() {
  if (!isVisible() || !isNormal()) return;
  // Some window managers (icewm) give a window they maximise its new size before they tell it is
  // maximised: a frame that takes the whole available area is not taken for its normal one.
  const QRect area = availableArea();
  if (area.isValid() && frameGeometry().width() >= area.width() && frameGeometry().height() >= area.height()) return;
  normalFrame_ = geometry();
}

void DiagnosticsWindow::restoreNormalFrame() {
  if (!isNormal()) return;
  // The window manager does not always know it: icewm makes a window that was shown maximised
  // normal again at its maximised size.
  const QRect fits = room();
  const QRect frame = fits.isValid() ? fittedFrame(normalFrame_, minimumSizeHint(), fits, false) : normalFrame_;
  if (frame != geometry()) setGeometry(frame);
}

QRect DiagnosticsWindow::fittedFrame(const QRect& frame, const QSize& minimum, const QRect& room, bool centred) {
  // The size first, then the place within the room: a frame resized where it stands could have
  // its far edges pass the last coordinate.
  const QSize size = frame.size().boundedTo(room.size()).expandedTo(minimum);
  QPoint place = frame.topLeft();
  if (centred) {
    QRect centredFrame(QPoint(), size);
    centredFrame.moveCenter(room.center());
    place = centredFrame.topLeft();
  }
  // Moved in from the right and the bottom, then from the left and the top: a frame larger than
  // the room keeps its title bar in sight.
  const int left = std::max(std::min(place.x(), room.right() - size.width() + 1), room.left());
  const int top = std::max(std::min(place.y(), room.bottom() - size.height() + 1), room.top());
  return QRect(QPoint(left, top), size);
}

DiagnosticsWindow::~DiagnosticsWindow() {
  // Hidden while the model still exists: the view stops it as it goes out of sight, which Qt
  // would otherwise do later, from the base destructor, after the model is gone.
  hide();
  model_->stop();
}

void DiagnosticsWindow::closeEvent(QCloseEvent* event) {
  // Closed while normal, it stands where it is, whatever its size.
  service_.storeWindowFrame(autosaveName(), {isNormal() ? geometry() : normalFrame_, isMaximized()});
  model_->stop();
  QWidget::closeEvent(event);
  if (onClose_) onClose_(busName_);
}

}  // namespace PellixApp
