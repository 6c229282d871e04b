// Writes pictures of the tray application to the folder given as the only argument: the open
// status menu (plain and detailed rows) with an adapter, a virtual and a remote bus, the
// remote-bus dialog, the diagnostics window and each state of the bit-rate scan sheet.
// Run with QT_QPA_PLATFORM=offscreen.

#include <cstdio>
#include <ctime>

#include <QAction>
#include <QApplication>
#include <QScreen>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

#include "CANCore/CANBitrate.h"
#include "PellixApp/BrokerService.h"
#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsView.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/RemoteBusDialog.h"
#include "PellixApp/RichMenu.h"
#include "PellixApp/ScanSheet.h"
#include "PellixApp/StatusMenuController.h"
#include "PellixApp/StatusMenuModel.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixCannelloni/CannelloniConfig.h"

using namespace PellixApp;
using PellixBroker::BitrateScan;
using PellixBroker::Broker;
using PellixBroker::BusDiagnostics;

namespace {

// Writes the widget as it looks now and prints the path, or prints an error and returns false, so
// the caller can go on with the remaining pictures and still report the failure at the end.
bool save(QWidget& widget, const QDir& folder, const char* name) {
  // Layout and repaint requests wait in the event queue; without this the picture could show the
  // widget before its latest change.
  QCoreApplication::processEvents();
  const QString path = folder.filePath(QString::fromLatin1(name));
  if (!widget.grab().save(path)) {
    std::fprintf(stderr, "could not write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  std::printf("%s\n", path.toLocal8Bit().constData());
  return true;
}

// One bus of each kind, with values set by hand instead of read from a broker, so the pictures
// need no hardware. The other input builders and the plain and detailed menus share these rows.
MenuInputs menuInputs() {
  Broker::BusInfo adapter;
  adapter.handle = 11;
  adapter.name = "cnbl0112";
  adapter.model = "CANable 2.0";
  adapter.bitsPerSecond = 500'000;
  adapter.subscriberCount = 2;
  adapter.startedCount = 1;
  adapter.onBus = true;
  adapter.framesPerSecond = 2300;
  adapter.busLoadPercent = 42.4;
  // The counts above have to agree with this list by hand: two names for subscriberCount 2, one
  // true flag for startedCount 1.
  adapter.clients = {{"logger", true}, {"dashboard", false}};
  adapter.modeConfigurable = true;
  adapter.health = {PellixProtocol::BusHealth::Severity::warning, "Error frames seen on the bus in the last minute"};

  Broker::BusInfo vcan;
  vcan.handle = Broker::virtualHandleBase;
  vcan.name = "vcan0";
  vcan.model = "Virtual bus";
  vcan.isVirtual = true;
  vcan.bitrateIsConfigurable = false;
  vcan.subscriberCount = 1;
  vcan.startedCount = 1;
  vcan.framesPerSecond = 312;
  vcan.clients = {{"simulator", true}};

  Broker::BusInfo remote;
  remote.handle = Broker::remoteHandleBase;
  remote.name = "bench";
  remote.model = "cannelloni";
  remote.isRemote = true;
  remote.bitrateIsConfigurable = false;
  PellixCannelloni::CannelloniConfig connection;
  connection.host = "192.168.1.40";
  connection.port = 20000;
  connection.transport = PellixCannelloni::CannelloniTransport::tcp;
  remote.peer = connection.displayName();  // as the broker shows it: host:port · tcp
  remote.remote = PellixProtocol::RemoteBusSummary{"bench", "192.168.1.40", 20000,
                                                   PellixProtocol::RemoteBusSummary::Transport::tcp, 0};
  // Counted back from the current time, so the loss is ten minutes old whenever the program runs.
  remote.lastLinkLoss = PellixProtocol::LinkLossRecord{2, static_cast<double>(std::time(nullptr)) - 600, "connection reset by peer"};

  MenuInputs inputs;
  inputs.buses = {adapter, vcan, remote};
  return inputs;
}

/// No buses, and the notices of a socket that could not be served, settings that cannot be
/// written, a refused bit rate and a refused removal.
MenuInputs noticeInputs() {
  MenuInputs inputs;
  inputs.startupError = "Couldn’t serve the socket: address already in use";
  inputs.rateChangeFailure = std::make_pair(std::string("cnbl0112"), std::int64_t{33'333});
  inputs.refusal = "Couldn’t remove lab: there is no remote bus named lab";
  inputs.settingsProblem = "the folder /home/user/.config cannot be written (Permission denied)";
  return inputs;
}

/// A stored remote bus whose port no socket can use, beside a bus: its notice has a submenu.
MenuInputs setAsideInputs() {
  MenuInputs inputs = menuInputs();
  const PellixBroker::RemoteBusConfig lab("lab", {"lab.local", 99999, PellixCannelloni::CannelloniTransport::tcp, 0});
  inputs.setAsideRemoteBuses = {{lab, "port 99999 is out of range (1-65535)", {}}};
  return inputs;
}

/// `highlighted`: the row whose text starts so is the highlighted one, as under the pointer.
bool menuPicture(const QDir& folder, const MenuInputs& inputs, bool detailed, const char* name,
                 const QString& highlighted = {}) {
  RichMenu menu;
  StatusMenuController::fillMenu(menu, StatusMenuModel::build(inputs, detailed).entries, nullptr, {}, nullptr);
  // popup() returns at once, where exec() would wait for a choice and the picture would never be
  // taken.
  menu.popup(QPoint(40, 40));
  // The match is on the start of the row's text, so the caller need not repeat the whole notice.
  // If several rows match, the last one stays active; if none does, the picture is still written
  // without a highlight.
  if (!highlighted.isEmpty())
    for (auto* action : menu.actions())
      if (action->text().startsWith(highlighted)) menu.setActiveAction(action);
  const bool ok = save(menu, folder, name);
  menu.hide();
  return ok;
}

/// The whole (offscreen) screen.
bool screenPicture(const QDir& folder, const char* name) {
  QCoreApplication::processEvents();
  const QString path = folder.filePath(QString::fromLatin1(name));
  if (!QGuiApplication::primaryScreen()->grabWindow(0).save(path)) {
    std::fprintf(stderr, "could not write %s\n", path.toLocal8Bit().constData());
    return false;
  }
  std::printf("%s\n", path.toLocal8Bit().constData());
  return true;
}

// A complete diagnostics record for the adapter shown in the menu pictures. Name, model, rate,
// load, clients and health repeat the values in menuInputs, so change both together.
BusDiagnostics record() {
  BusDiagnostics d;
  d.name = "cnbl0112";
  d.model = "CANable 2.0";
  d.serialNumber = "205C3289";
  d.handle = 0x2A;
  d.bitsPerSecond = 500'000;
  CANCore::CANBitTimingSegments nominal;
  // The segments have to give the nominal rate above: 80 MHz / 10 is 8 MHz, and a bit of 1 + 13 +
  // 2 = 16 quanta makes 500000 bit/s, sampled after 14 of the 16, at 87.5 %.
  nominal.clockHz = 80'000'000;
  nominal.brp = 10;
  nominal.tseg1 = 13;
  nominal.tseg2 = 2;
  nominal.sjw = 1;
  d.bitTiming = CANCore::CANBitTiming(nominal);
  d.capabilities = CANCore::CANChannelCapabilities(true, false, {CANCore::CANMode::normal, CANCore::CANMode::listenOnly},
                                                   CANCore::CANFilterSupport::software, true);
  d.onBus = true;
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds, so hours, minutes and seconds are all
  // non-zero.
  d.onBusSince = static_cast<double>(std::time(nullptr)) - 3725;
  d.rxErrors = 0;
  d.txErrors = 0;
  d.rxFrames = 1'234'567;
  d.txFrames = 4'211;
  d.rxFramesPerSecond = 2300;
  d.txFramesPerSecond = 12;
  d.busLoadPercent = 42.4;
  d.idsSeen = 37;
  d.secondsSinceLastFrame = 0.2;
  d.clients = {{"logger", true}, {"dashboard", false}};
  d.health = {PellixProtocol::BusHealth::Severity::warning, "Error frames seen on the bus in the last minute"};
  d.errorTotals.busErrors = 14;
  d.errorTotals.errorWarnings = 1;
  return d;
}

// Builds the result of one tried rate. A refusal text is set afterwards on the stored attempt.
BitrateScan::Attempt attempt(std::int64_t rate, std::uint64_t frames, std::int64_t errors) {
  BitrateScan::Attempt a(rate);
  a.framesDecoded = frames;
  a.receiveErrors = errors;
  return a;
}

}  // namespace

// Takes the pictures one after another and returns 0 only if each was written, 1 if any failed and
// 2 for wrong usage.
int main(int argc, char** argv) {
  // Has to exist before any widget. It also removes the options Qt knows from argc, so "-platform
  // offscreen folder" goes from 4 to 2 and passes the check below.
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: pellix-app-screenshots <folder>\n");
    return 2;
  }
  QDir folder(QString::fromLocal8Bit(argv[1]));
  // Creates the folder with any missing parents, and succeeds if it is already there.
  if (!folder.mkpath(QStringLiteral("."))) return 1;

  // The window needs a service; this one serves a socket of its own in a temporary folder.
  QTemporaryDir scratch;
  // Settings and socket both lie in the temporary folder, which keeps the run apart from the
  // user's own settings and a running application's socket.
  BrokerService::Options options;
  options.settings = AppSettings(scratch.filePath(QStringLiteral("Pellix.conf")));
  options.socketPath = scratch.filePath(QStringLiteral("pellix.sock")).toStdString();
  // Declared after the temporary folder, so it is destroyed before the folder is removed.
  BrokerService service(std::move(options));

  bool ok = menuPicture(folder, menuInputs(), false, "app-menu.png");
  // The call stands before "&& ok" here and below: the other way round, one failed picture would
  // skip all later ones.
  ok = menuPicture(folder, menuInputs(), true, "app-menu-detailed.png") && ok;
  ok = menuPicture(folder, noticeInputs(), false, "app-menu-notices.png") && ok;
  ok = menuPicture(folder, setAsideInputs(), false, "app-menu-notice-highlighted.png", QStringLiteral("Remote bus lab")) &&
       ok;

  RemoteBusDialog dialog(PellixProtocol::RemoteBusSummary{"bench", "192.168.1.40", 20000,
                                                          PellixProtocol::RemoteBusSummary::Transport::udp, 20001});
  dialog.show();
  ok = save(dialog, folder, "app-remote-bus-dialog.png") && ok;
  dialog.hide();

  RemoteBusDialog refusedPort(PellixProtocol::RemoteBusSummary{"lab", "lab.local", 99999,
                                                               PellixProtocol::RemoteBusSummary::Transport::tcp, 0});
  refusedPort.show();
  // 99999 is above 65535, the highest port number. The picture follows confirm(), so it shows the
  // dialog's answer to that port.
  refusedPort.confirm();
  ok = save(refusedPort, folder, "app-remote-bus-dialog-refused.png") && ok;
  refusedPort.hide();

  RemoteBusDialog takenName(std::nullopt, {"cnbl0112", "vcan0", "lab"});
  // This name is in the list passed to the constructor, and a host is filled in so that the name
  // is what the dialog has to object to.
  takenName.nameField()->setText(QStringLiteral("vcan0"));
  takenName.hostField()->setText(QStringLiteral("192.168.1.40"));
  takenName.show();
  takenName.confirm();
  ok = save(takenName, folder, "app-remote-bus-dialog-taken-name.png") && ok;
  takenName.hide();

  DiagnosticsWindow window("cnbl0112", service, {});
  window.show();
  window.model().showPreview(record(), false, std::nullopt, false);
  ok = save(window, folder, "app-diagnostics.png") && ok;

  BitrateScan scanning;
  scanning.configured = 500'000;
  scanning.attempts = {attempt(1'000'000, 0, 3), attempt(800'000, 0, 0)};
  // Index 1 is the 800000 attempt. It has no frames and no errors, as befits a rate that was never
  // run.
  scanning.attempts[1].refusedTheRate = "The adapter can’t run at 800000 bit/s.";
  scanning.trying = 500'000;
  // Copied while the scan holds two attempts. The copy ends with four, and its last, 250000 with
  // 18204 frames and no errors, differs from the configured 500000.
  BitrateScan found = scanning;
  found.trying.reset();
  found.attempts.push_back(attempt(500'000, 0, 2));
  found.attempts.push_back(attempt(250'000, 18'204, 0));
  BitrateScan silent;
  silent.configured = 500'000;
  silent.attempts = {attempt(1'000'000, 0, 0), attempt(500'000, 0, 0), attempt(250'000, 0, 0)};
  // Keeps the two attempts made so far, so the sheet shows an interrupted scan with partial
  // results.
  BitrateScan stopped = scanning;
  stopped.trying.reset();
  stopped.outcome = BitrateScan::Outcome::interrupted();
  BitrateScan refused;
  refused.outcome = BitrateScan::Outcome::refused("logger is live on this bus.");

  // One sheet goes through the states as a scan would, so each picture shows the sheet after a
  // change (a silent-bus result follows a running scan).
  const std::pair<const char*, std::pair<BitrateScan, bool>> states[] = {
      {"app-scan-scanning.png", {scanning, true}}, {"app-scan-found.png", {found, false}},
      {nullptr, {scanning, true}},                 {"app-scan-silent.png", {silent, false}},
      {"app-scan-stopped.png", {stopped, false}},  {"app-scan-refused.png", {refused, false}},
  };
  for (const auto& [name, state] : states) {
    window.model().showPreview(record(), false, state.first, state.second);
    QCoreApplication::processEvents();
    // The state without a name is shown to move the sheet on, but writes no file.
    if (!name) continue;
    // A state that brings up no sheet counts as a failure, and the loop still goes on to the next
    // one.
    if (auto* sheet = window.view().sheet())
      ok = save(*sheet, folder, name) && ok;
    else
      ok = false;
  }
  window.model().showPreview(record(), true, std::nullopt, false);
  ok = save(window, folder, "app-diagnostics-gone.png") && ok;

  // The window low on the screen, and a scan that tries every rate: the sheet grows upwards and
  // stays on the screen, its "Stop" where it first was.
  window.model().showPreview(record(), false, std::nullopt, false);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // Leaves no room for a sheet to grow downwards: if the area's bottom is 799, the window starts
  // at 319 and its last row is 798.
  window.setGeometry(area.left() + 40, area.bottom() - 480, 560, 480);
  BitrateScan long_;
  long_.configured = 500'000;
  for (const auto& rate : CANCore::CANBitrate::standardRates()) {
    // Each pass shows the rate as being tried, then turns it into a finished attempt, so the sheet
    // gains one row at a time: on the third pass it has two attempts and one rate in progress.
    long_.trying = rate.bitsPerSecond;
    window.model().showPreview(record(), false, long_, true);
    QCoreApplication::processEvents();
    // Cleared in each pass, so after the last one no rate is left in progress and the final
    // preview shows a finished scan.
    long_.trying.reset();
    long_.attempts.push_back(attempt(rate.bitsPerSecond, 0, rate.bitsPerSecond == 800'000 ? 0 : 2));
  }
  // The index relies on standardRates() listing 800000 second, the same rate that was given no
  // errors in the loop.
  long_.attempts[1].refusedTheRate = "Bit rate 800000 is not supported: not realisable on this device’s 48000000 Hz clock.";
  window.model().showPreview(record(), false, long_, false);
  // The whole screen is taken because the sheet's place on it is what matters, which a picture of
  // the widget alone would not show.
  ok = screenPicture(folder, "app-scan-near-screen-bottom.png") && ok;
  window.hide();
  service.shutDown();
  return ok ? 0 : 1;
}
