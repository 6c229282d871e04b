#include <gtest/gtest.h>

#include <cmath>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>

#include "PellixApp/BusDiagnosticsModel.h"
#include "PellixApp/DiagnosticsWindow.h"
#include "PellixApp/RemoteBusDialog.h"
#include "PellixApp/RichMenu.h"
#include "PellixApp/SignalGlyphs.h"
#include "PellixApp/StatusMenuController.h"
#include "PellixApp/Updater.h"
#include "BusInfoSamples.h"
#include "ServiceRig.h"
#include "PellixUI/BusGlyphs.h"
#include "StoredRemoteBuses.h"

namespace PellixApp {
namespace {

using PellixAppTesting::bus;
using PellixAppTesting::contrastRatio;
using PellixAppTesting::ServiceRig;
using PellixAppTesting::virtualBus;
using PellixAppTesting::waitUntil;
using PellixBroker::Broker;
using Severity = PellixProtocol::BusHealth::Severity;

const MenuEntry* findEntry(const std::vector<MenuEntry>& entries, const std::string& text) {
  for (const auto& entry : entries)
    if (!entry.isSeparator && entry.text() == text) return &entry;
  return nullptr;
}

TEST(StatusMenuModel, EmptyMenu) {
  const auto model = StatusMenuModel::build(MenuInputs{}, false);
  EXPECT_EQ(model.outline(),
            "Pellix — 0 clients (off)\n"
            "---\n"
            "No adapters or virtual buses. (off)\n"
            "---\n"
            "Add\n"
            "  Virtual Bus\n"
            "  Remote Bus…\n"
            "---\n"
            "Check for Updates… (off)\n"
            "Quit Pellix\n");
  EXPECT_TRUE(model.busRows.empty());
  EXPECT_FALSE(findEntry(model.entries, "No adapters or virtual buses.")->symbol.has_value());
  EXPECT_EQ(findEntry(model.entries, "Quit Pellix")->shortcut, "Ctrl+Q");
}

TEST(StatusMenuModel, AdapterSubmenuLeavesOutUnsupportedRatesButKeepsTheirTags) {
  auto adapter = bus(7, "can0");
  adapter.bitsPerSecond = 250'000;
  adapter.unsupportedBitsPerSecond = {1'000'000, 83'333};
  adapter.modeConfigurable = true;
  adapter.mode = CANCore::CANMode::listenOnly;
  const auto submenu = StatusMenuModel::submenu(adapter);
  const auto& rates = StatusMenuModel::rateOptions();
  ASSERT_EQ(rates.front(), 1'000'000);

  std::vector<MenuEntry> rateItems;
  for (const auto& entry : submenu)
    if (entry.command == MenuCommand::pickRate) rateItems.push_back(entry);
  ASSERT_EQ(rateItems.size(), rates.size() - 2);
  for (const auto& entry : rateItems) {
    ASSERT_GE(entry.tag, 0);
    const auto rate = rates[static_cast<std::size_t>(entry.tag)];
    EXPECT_EQ(entry.text(), BusRows::rateLabel(rate));
    EXPECT_FALSE(adapter.unsupportedBitsPerSecond.contains(rate));
    EXPECT_EQ(entry.checked, rate == 250'000) << entry.text();
    EXPECT_EQ(entry.busName, "can0");
  }
  EXPECT_EQ(rateItems.front().tag, 1) << "the first offered rate keeps its index in the full list";

  // Then the modes after a separator, then "Diagnostics…" after another; no remove item.
  const auto normal = std::find_if(submenu.begin(), submenu.end(), [](const auto& e) { return e.text() == "Normal"; });
  ASSERT_NE(normal, submenu.end());
  EXPECT_TRUE((normal - 1)->isSeparator);
  EXPECT_FALSE(normal->checked);
  EXPECT_EQ((normal + 1)->text(), "Listen only");
  EXPECT_TRUE((normal + 1)->checked);
  EXPECT_EQ((normal + 1)->mode, CANCore::CANMode::listenOnly);
  EXPECT_TRUE((normal + 2)->isSeparator);
  EXPECT_EQ((normal + 3)->text(), "Diagnostics…");
  EXPECT_EQ(submenu.size(), static_cast<std::size_t>(normal + 4 - submenu.begin()));
}

TEST(StatusMenuModel, VirtualAndRemoteSubmenus) {
  auto vcan = virtualBus(0, "vcan0");
  vcan.modeConfigurable = true;
  std::vector<std::string> texts;
  for (const auto& entry : StatusMenuModel::submenu(vcan)) texts.push_back(entry.isSeparator ? "---" : entry.text());
  // The remove item follows the mode items without a separator.
  EXPECT_EQ(texts, (std::vector<std::string>{"Normal", "Listen only", "Remove vcan0", "---", "Diagnostics…"}));

  auto remote = bus(Broker::remoteHandleBase, "lab");
  remote.isRemote = true;
  remote.bitrateIsConfigurable = true;  // never offered for a remote bus
  texts.clear();
  for (const auto& entry : StatusMenuModel::submenu(remote)) texts.push_back(entry.isSeparator ? "---" : entry.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"Remove lab", "---", "Diagnostics…"}));

  remote.remote = PellixProtocol::RemoteBusSummary{"lab", "10.0.0.2", 20000,
                                                   PellixProtocol::RemoteBusSummary::Transport::tcp, 0};
  const auto withSummary = StatusMenuModel::submenu(remote);
  EXPECT_EQ(withSummary.front().text(), "Edit lab…");
  EXPECT_EQ(withSummary.front().command, MenuCommand::editRemoteBus);
  EXPECT_EQ(withSummary.front().remote, remote.remote);
  EXPECT_EQ(withSummary[1].command, MenuCommand::removeBus);
}

TEST(StatusMenuModel, NoticesInOrderWithTheirLevels) {
  MenuInputs inputs;
  inputs.buses = {virtualBus(0, "vcan0")};
  inputs.buses[0].subscriberCount = 2;
  inputs.startupError = "Couldn’t listen on /run/x: Permission denied";
  inputs.rateChangeFailure = std::make_pair(std::string("can0"), std::int64_t{83'333});
  PellixBroker::UndrivableDevice device;
  inputs.undrivableDevices = {device};
  inputs.pendingVersion = "2.1";

  const auto model = StatusMenuModel::build(inputs, false);
  ASSERT_EQ(model.builtNotices.size(), 3u);
  EXPECT_EQ(model.builtNotices[0], (Notice{*inputs.startupError, NoticeLevel::error}));
  EXPECT_EQ(model.builtNotices[1], (Notice{"Couldn’t switch can0 to 83.333k", NoticeLevel::warning}));
  EXPECT_EQ(model.builtNotices[2], (Notice{device.summary(), NoticeLevel::warning}));
  EXPECT_EQ(model.entries[model.headerIndex].text(), "Pellix — 2 clients");
  // Header, separator, three notices, separator, then the bus row.
  EXPECT_TRUE(model.entries[5].isSeparator);
  ASSERT_EQ(model.busRows.size(), 1u);
  EXPECT_EQ(model.busRows[0], (std::pair<std::uint64_t, std::size_t>{Broker::virtualHandleBase, 6}));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_FALSE(model.entries[i].enabled);
    EXPECT_TRUE(model.entries[i].symbol.has_value());
  }
  const auto* update = findEntry(model.entries, "Update to Pellix 2.1…");
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(update->enabled) << "a found update can always be installed";
}

TEST(StatusMenuModel, ASetAsideRemoteBusIsANoticeWhoseSubmenuEditsOrRemovesIt) {
  using Transport = PellixCannelloni::CannelloniTransport;
  MenuInputs inputs;
  inputs.buses = {virtualBus(0, "vcan0")};
  inputs.startupError = "no socket";
  const PellixBroker::RemoteBusConfig lab("lab", {"lab.local", 99999, Transport::tcp, 0});
  const PellixBroker::RemoteBusConfig unnamed("", {"10.0.0.8", 20000, Transport::udp, 70000});
  inputs.setAsideRemoteBuses = {{lab, "port 99999 is out of range (1-65535)", ""},
                                {unnamed, "local port 70000 is out of range (0-65535)", ""}};

  const auto model = StatusMenuModel::build(inputs, false);
  EXPECT_EQ(model.outline(),
            "Pellix — 0 clients (off)\n"
            "---\n"
            "no socket (off)\n"
            "Remote bus lab was not added: port 99999 is out of|range (1-65535)\n"
            "  Edit lab…\n"
            "  Remove lab\n"
            "Remote bus 10.0.0.8:20000 was not added: local port|70000 is out of range (0-65535)\n"
            "  Edit 10.0.0.8:20000…\n"
            "  Remove 10.0.0.8:20000\n"
            "---\n"
            "vcan0|0 open · 0 live\n"
            "  Remove vcan0\n"
            "  ---\n"
            "  Diagnostics…\n"
            "---\n"
            "Add\n"
            "  Virtual Bus\n"
            "  Remote Bus…\n"
            "---\n"
            "Check for Updates… (off)\n"
            "Quit Pellix\n");
  // Each item carries the entry as it is set aside, to find it again; each notice its submenu.
  for (std::size_t index : {0u, 1u}) {
    const auto& setAside = inputs.setAsideRemoteBuses[index];
    const auto& submenu = model.entries[3 + index].submenu;
    ASSERT_EQ(submenu.size(), 2u);
    EXPECT_EQ(submenu[0].command, MenuCommand::editSetAsideRemoteBus);
    EXPECT_EQ(submenu[1].command, MenuCommand::removeSetAsideRemoteBus);
    for (const auto& item : submenu) {
      EXPECT_EQ(item.remote, setAside.config.summary());
      EXPECT_EQ(item.setAside, setAside);
    }
    EXPECT_EQ(model.builtNotices[1 + index].submenu, submenu);
  }
  EXPECT_TRUE(model.builtNotices[0].submenu.empty());
  EXPECT_EQ(model.builtNotices[1],
            (Notice{"Remote bus lab was not added: port 99999 is out of range (1-65535)", NoticeLevel::warning}));
  EXPECT_TRUE(model.canRetitle(inputs));
  auto mended = inputs;
  mended.setAsideRemoteBuses.pop_back();
  EXPECT_FALSE(model.canRetitle(mended)) << "a notice that goes rebuilds the menu";
}

TEST(StatusMenuModel, BadgeIsTheWorstTrouble) {
  MenuInputs inputs;
  inputs.buses = {bus(1, "a"), bus(2, "b")};
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::none);
  inputs.buses[0].health = {Severity::info, "quiet"};
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::none);
  inputs.rateChangeFailure = std::make_pair(std::string("a"), std::int64_t{50'000});
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::warning);
  inputs.buses[0].health = {Severity::error, "bus off"};
  inputs.buses[1].health = {Severity::error, "bus off"};
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::error);
  inputs.buses[0].health = {};
  inputs.buses[1].health = {Severity::warning, "errors"};
  inputs.rateChangeFailure.reset();
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::warning);
  inputs.startupError = "no socket";  // shown as a notice, not on the icon
  inputs.buses[1].health = {};
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::none);
  // Settings that cannot be written: changes are being lost.
  inputs.settingsProblem = "/home/u/.config/larkmoor/Pellix.ini cannot be written (Permission denied)";
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::warning);
  inputs.settingsProblem.reset();
  // A stored remote bus set aside waits for the user.
  inputs.setAsideRemoteBuses = {{PellixBroker::RemoteBusConfig("lab", {}), "a bus named lab already exists", ""}};
  EXPECT_EQ(StatusMenuModel::badge(inputs), Badge::warning);
}

TEST(StatusMenuModel, RetitleOnlyWhileBusesAndNoticesStayTheSame) {
  MenuInputs inputs;
  inputs.buses = {bus(1, "a"), virtualBus(0, "vcan0")};
  const auto model = StatusMenuModel::build(inputs, false);

  auto busier = inputs;
  busier.buses[0].subscriberCount = 3;
  busier.buses[1].framesPerSecond = 100;
  EXPECT_TRUE(model.canRetitle(busier));

  auto added = inputs;
  added.buses.push_back(virtualBus(1, "vcan1"));
  EXPECT_FALSE(model.canRetitle(added));
  auto reordered = inputs;
  std::swap(reordered.buses[0], reordered.buses[1]);
  EXPECT_FALSE(model.canRetitle(reordered));
  auto noticed = inputs;
  noticed.startupError = "no socket";
  EXPECT_FALSE(model.canRetitle(noticed));
}

/// The controller on a real broker service with fake adapters.
class StatusMenuControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = rig_.start();
    controller_ = std::make_unique<StatusMenuController>(*service_, updater_);
    controller_->altHeldNow = [this] { return altHeld_; };
    controller_->presentRemoteBusDialog = [this](const std::optional<PellixProtocol::RemoteBusSummary>& editing,
                                                 const std::vector<std::string>& namesInUse) {
      edited_ = editing;
      namesInUse_ = namesInUse;
      ++dialogs_;
      return dialogAnswer_;
    };
    controller_->showDiagnostics = [this](const std::string& name) { diagnostics_.push_back(name); };
  }
  void TearDown() override {
    controller_.reset();
    service_->shutDown();
  }

  void open() {
    controller_->menuNeedsUpdate();
    controller_->menuWillOpen();
  }
  std::string rowText(std::size_t index) const {
    const auto* title = controller_->menu().styledTitle(controller_->busActions().at(index));
    return title ? plainText(*title) : std::string();
  }
  /// Waits until the service has the bus names (in any order), stepping the poll by hand.
  bool pollUntilNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return waitUntil([&] {
      rig_.scheduler.fire(std::chrono::milliseconds(1000));
      QCoreApplication::processEvents();
      std::vector<std::string> now;
      for (const auto& info : service_->buses()) now.push_back(info.name);
      std::sort(now.begin(), now.end());
      return now == names;
    });
  }

  ServiceRig rig_;
  std::unique_ptr<BrokerService> service_;
  Updater updater_;
  std::unique_ptr<StatusMenuController> controller_;
  bool altHeld_ = false;
  int dialogs_ = 0;
  std::optional<PellixProtocol::RemoteBusSummary> edited_;
  std::vector<std::string> namesInUse_;
  std::optional<PellixProtocol::RemoteBusSummary> dialogAnswer_;
  std::vector<std::string> diagnostics_;
};

TEST_F(StatusMenuControllerTest, AnOpenMenuIsRetitledInPlaceAndRebuiltWhenABusArrives) {
  open();
  ASSERT_TRUE(controller_->isOpen());
  const int rebuilds = controller_->rebuildCount();
  ASSERT_EQ(controller_->busActions().size(), 1u);
  QAction* const row = controller_->busActions()[0];
  EXPECT_EQ(rowText(0), "vcan0\n500k \u00B7 0 open \u00B7 0 live");
  EXPECT_NE(row->menu(), nullptr) << "each bus row has its submenu";

  // A poll with the same buses retitles the same item.
  controller_->serviceDidUpdate();
  EXPECT_EQ(controller_->rebuildCount(), rebuilds);
  EXPECT_EQ(controller_->busActions()[0], row);

  // A new bus while open rebuilds the whole menu at once.
  service_->addVirtualBus();
  ASSERT_TRUE(pollUntilNames({"vcan0", "vcan1"}));
  EXPECT_GT(controller_->rebuildCount(), rebuilds);
  ASSERT_EQ(controller_->busActions().size(), 2u);
  EXPECT_EQ(rowText(1), "vcan1\n500k \u00B7 0 open \u00B7 0 live");

  // Closed, the menu is left stale; only the icon follows.
  controller_->menuDidClose();
  const int closedRebuilds = controller_->rebuildCount();
  service_->removeVirtualBus("vcan1");
  ASSERT_TRUE(pollUntilNames({"vcan0"}));
  EXPECT_EQ(controller_->rebuildCount(), closedRebuilds);
  open();
  EXPECT_EQ(controller_->busActions().size(), 1u);
}

// A poll that changes nothing in a row leaves its item alone: Qt lays an open menu out again for
// every change of an item, a new icon of the same picture too.
TEST_F(StatusMenuControllerTest, APollThatChangesNothingInARowLeavesItsItemAlone) {
  open();
  ASSERT_EQ(controller_->busActions().size(), 1u);
  QAction* const row = controller_->busActions()[0];
  int changes = 0;
  QObject::connect(row, &QAction::changed, row, [&] { ++changes; });
  for (int poll = 0; poll < 3; ++poll) controller_->serviceDidUpdate();
  EXPECT_EQ(changes, 0);
  EXPECT_FALSE(row->icon().isNull()) << "the row keeps its symbol";
}

TEST_F(StatusMenuControllerTest, AltSwitchesDetailWhileOpenAndHeldAtOpeningKeepsIt) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "vcan0"}));
  ASSERT_EQ(service_->buses()[0].name, "cnbl0112") << "adapters come first";
  const auto model = [&] { return service_->buses()[0].model; };
  ASSERT_FALSE(model().empty());
  const auto detailed = [&] { return rowText(0).find(model()) != std::string::npos; };
  RichMenu& menu = controller_->menu();

  // The menu on screen, opened in the screen's top right corner as a tray there opens it; the
  // keys come through the window system as a keyboard sends them.
  const QRect screen = menu.screen()->availableGeometry();
  menu.popup(screen.topRight());
  ASSERT_TRUE(menu.isVisible());
  ASSERT_TRUE(controller_->isOpen());
  EXPECT_FALSE(detailed());
  const QRect openedAt = menu.geometry();
  const int plainWidth = menu.width();
  QTest::keyPress(menu.windowHandle(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_TRUE(menu.isVisible()) << "Alt never closes the menu";
  EXPECT_TRUE(detailed());
  EXPECT_GT(menu.width(), plainWidth) << "the detailed rows are wider";
  EXPECT_TRUE(screen.contains(menu.geometry())) << "and the menu stays on the screen";
  QTest::keyRelease(menu.windowHandle(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_TRUE(menu.isVisible());
  EXPECT_FALSE(detailed());
  EXPECT_EQ(menu.geometry().size(), openedAt.size());
  EXPECT_EQ(menu.geometry().right(), openedAt.right()) << "back where it opened";

  // With a bus's submenu open, the key reaches the submenu; both stay open.
  menu.setActiveAction(controller_->busActions()[0]);
  QMenu* const submenu = controller_->busActions()[0]->menu();
  ASSERT_NE(submenu, nullptr);
  QTest::keyClick(menu.windowHandle(), Qt::Key_Right);
  ASSERT_TRUE(waitUntil([&] { return submenu->isVisible(); }));
  ASSERT_EQ(QApplication::activePopupWidget(), submenu);
  // The submenu moves with its row as the menu widens leftwards and back: it never covers it.
  const auto row = [&] {
    const QRect rect = menu.actionGeometry(controller_->busActions()[0]);
    return QRect(menu.mapToGlobal(rect.topLeft()), rect.size());
  };
  const auto besideItsRow = [&] {
    return !submenu->geometry().intersects(row()) && std::abs(submenu->geometry().right() - menu.geometry().left()) < 16;
  };
  ASSERT_TRUE(besideItsRow()) << "opened on the menu's left";
  QTest::keyPress(submenu->windowHandle(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_TRUE(submenu->isVisible());
  EXPECT_TRUE(menu.isVisible());
  EXPECT_TRUE(detailed());
  EXPECT_TRUE(besideItsRow()) << "with Alt down";
  QTest::keyRelease(submenu->windowHandle(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_TRUE(submenu->isVisible());
  EXPECT_TRUE(menu.isVisible());
  EXPECT_FALSE(detailed());
  EXPECT_TRUE(besideItsRow()) << "with Alt up";
  submenu->hide();
  menu.hide();
  EXPECT_FALSE(controller_->isOpen());

  // Opened with Alt held: detailed until it closes, whatever the key does meanwhile.
  altHeld_ = true;
  menu.popup(QPoint(40, 40));
  ASSERT_TRUE(menu.isVisible());
  EXPECT_TRUE(detailed());
  altHeld_ = false;
  QTest::keyRelease(menu.windowHandle(), Qt::Key_Alt, Qt::AltModifier);
  EXPECT_TRUE(menu.isVisible());
  controller_->serviceDidUpdate();
  EXPECT_TRUE(detailed()) << "opened with Alt: detailed until it closes";
  menu.hide();
  menu.popup(QPoint(40, 40));
  EXPECT_FALSE(detailed());
  menu.hide();
}

// The quit item's key works while the menu, or one of its submenus, has the keyboard; it quits as
// the item does, through the same request (which asks first while programs use a bus).
TEST_F(StatusMenuControllerTest, CtrlQQuitsThroughTheQuitItemWhileTheMenuIsOpen) {
  int quits = 0;
  controller_->requestQuit = [&] { ++quits; };
  RichMenu& menu = controller_->menu();
  menu.popup(QPoint(40, 40));
  ASSERT_TRUE(menu.isVisible());
  QTest::keyClick(menu.windowHandle(), Qt::Key_Q);
  EXPECT_EQ(quits, 0) << "Q alone is not the key";
  QTest::keyClick(menu.windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 1);
  EXPECT_FALSE(menu.isVisible()) << "the menu closes as it does for the item";
  EXPECT_FALSE(controller_->isOpen());

  menu.popup(QPoint(40, 40));
  menu.setActiveAction(controller_->busActions().at(0));
  QMenu* const submenu = controller_->busActions()[0]->menu();
  QTest::keyClick(menu.windowHandle(), Qt::Key_Right);
  ASSERT_TRUE(waitUntil([&] { return submenu->isVisible(); }));
  QTest::keyClick(submenu->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_EQ(quits, 2) << "from a submenu";
  EXPECT_FALSE(submenu->isVisible());
  EXPECT_FALSE(menu.isVisible());
}

// A click on the icon soon after another comes as a double click: with no menu open (the first
// click's menu closed already), it opens the menu as a single click does; with the menu open, it
// opens no other menu and leaves it where it is.
TEST_F(StatusMenuControllerTest, AClickOnTheIconThatCountsAsADoubleClickOpensTheMenuToo) {
  RichMenu& menu = controller_->menu();
  int shown = 0;
  QObject::connect(&menu, &QMenu::aboutToShow, [&] { ++shown; });
  for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick}) {
    SCOPED_TRACE(reason == QSystemTrayIcon::Trigger ? "a click" : "a click that counts as a double click");
    QCursor::setPos(40, 40);
    emit controller_->trayIcon().activated(reason);
    EXPECT_TRUE(menu.isVisible());
    EXPECT_TRUE(controller_->isOpen());
    EXPECT_EQ(shown, 1);
    const QRect opened = menu.geometry();
    // Elsewhere: a menu opened again would open at the pointer.
    QCursor::setPos(300, 200);
    emit controller_->trayIcon().activated(reason);
    EXPECT_EQ(shown, 1) << "another menu was shown";
    EXPECT_EQ(menu.geometry(), opened);
    menu.hide();
    shown = 0;
  }
}

// A tray menu opens against its icon, away from the panel's edge of the screen, never over the
// icon, and no taller than the room there (a long menu scrolls in one column).
TEST(StatusMenuPlacement, TheMenuOpensAgainstTheIconWithinTheRoomBesideIt) {
  const QRect screen(0, 0, 1024, 600);
  struct Case {
    const char* name;
    QSize size;
    QRect icon;
    QRect available;
    QRect expected;
  };
  const Case cases[] = {
      {"top right panel", {300, 200}, {990, 2, 22, 22}, screen, {724, 24, 300, 200}},
      {"top left panel", {300, 200}, {10, 2, 22, 22}, screen, {10, 24, 300, 200}},
      {"top panel that reserves its room", {300, 200}, {990, 2, 22, 22}, {0, 30, 1024, 570}, {724, 30, 300, 200}},
      {"bottom panel", {300, 200}, {500, 576, 22, 22}, screen, {500, 376, 300, 200}},
      {"left panel", {300, 200}, {2, 300, 22, 22}, screen, {24, 300, 300, 200}},
      {"right panel, low icon", {300, 200}, {1000, 500, 22, 22}, screen, {700, 400, 300, 200}},
      {"a long menu under a top panel", {300, 1900}, {990, 2, 22, 22}, screen, {724, 24, 300, 576}},
      {"a long menu over a bottom panel", {300, 1900}, {500, 576, 22, 22}, screen, {500, 0, 300, 576}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect frame = StatusMenuController::frameAgainstIcon(c.size, c.icon, screen, c.available);
    EXPECT_EQ(frame, c.expected);
    EXPECT_FALSE(frame.intersects(c.icon));
    EXPECT_TRUE(c.available.contains(frame));
  }
}

TEST_F(StatusMenuControllerTest, ActionsReachTheService) {
  open();
  const auto entries = controller_->model().entries;
  const auto* add = findEntry(entries, "Add");
  ASSERT_NE(add, nullptr);
  controller_->perform(add->submenu.at(0));  // Virtual Bus
  ASSERT_TRUE(pollUntilNames({"vcan0", "vcan1"}));

  // A cancelled dialog adds nothing; the dialog opens on a later turn.
  controller_->perform(add->submenu.at(1));
  EXPECT_EQ(dialogs_, 0);
  ASSERT_TRUE(waitUntil([&] { return dialogs_ == 1; }));
  EXPECT_EQ(edited_, std::nullopt);

  dialogAnswer_ = PellixProtocol::RemoteBusSummary{"lab", "127.0.0.1", 20001,
                                                   PellixProtocol::RemoteBusSummary::Transport::tcp, 0};
  controller_->perform(add->submenu.at(1));
  ASSERT_TRUE(pollUntilNames({"vcan0", "vcan1", "lab"}));

  // Remove chooses by the bus's kind.
  const auto removeOf = [&](const std::string& name) {
    open();
    for (const auto& entry : controller_->model().entries)
      for (const auto& item : entry.submenu)
        if (item.command == MenuCommand::removeBus && item.busName == name) return item;
    return MenuEntry{};
  };
  controller_->perform(removeOf("lab"));
  ASSERT_TRUE(pollUntilNames({"vcan0", "vcan1"}));
  controller_->perform(removeOf("vcan1"));
  ASSERT_TRUE(pollUntilNames({"vcan0"}));

  MenuEntry diagnostics;
  diagnostics.command = MenuCommand::showDiagnostics;
  diagnostics.busName = "vcan0";
  controller_->perform(diagnostics);
  ASSERT_TRUE(waitUntil([&] { return diagnostics_.size() == 1; }));
  EXPECT_EQ(diagnostics_[0], "vcan0");

  // An item without its payload does nothing.
  MenuEntry broken;
  broken.command = MenuCommand::pickRate;
  broken.busName = "vcan0";
  broken.tag = 999;
  controller_->perform(broken);
}

TEST_F(StatusMenuControllerTest, OneDiagnosticsWindowPerBusUntilItCloses) {
  controller_->openDiagnosticsWindow("vcan0");
  DiagnosticsWindow* const first = controller_->diagnosticsWindow("vcan0");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  controller_->openDiagnosticsWindow("vcan0");
  EXPECT_EQ(controller_->diagnosticsWindow("vcan0"), first) << "the open window comes to the front";

  QPointer<DiagnosticsWindow> closed(first);
  first->close();
  EXPECT_EQ(controller_->diagnosticsWindow("vcan0"), nullptr);
  ASSERT_TRUE(waitUntil([&] { return closed.isNull(); }));
  controller_->openDiagnosticsWindow("vcan0");
  ASSERT_NE(controller_->diagnosticsWindow("vcan0"), nullptr);
  EXPECT_TRUE(controller_->diagnosticsWindow("vcan0")->model().isPolling()) << "a fresh window with a fresh model";
}

TEST_F(StatusMenuControllerTest, ARefusedRateShowsANoticeAndTheWarningIconThenLeaves) {
  rig_.channels.options.refusedBitsPerSecond = {33'333};
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "vcan0"}));
  open();
  EXPECT_EQ(controller_->badge(), Badge::none);
  EXPECT_EQ(controller_->trayIcon().toolTip(), QStringLiteral("Pellix"));

  MenuEntry pick;
  pick.command = MenuCommand::pickRate;
  pick.busName = "cnbl0112";
  const auto& rates = StatusMenuModel::rateOptions();
  pick.tag = static_cast<int>(std::find(rates.begin(), rates.end(), 33'333) - rates.begin());
  ASSERT_LT(static_cast<std::size_t>(pick.tag), rates.size());
  const int rebuilds = controller_->rebuildCount();
  controller_->perform(pick);
  ASSERT_TRUE(waitUntil([&] { return service_->rateChangeFailure().has_value(); }));
  EXPECT_GT(controller_->rebuildCount(), rebuilds) << "a new notice rebuilds the open menu";
  ASSERT_EQ(controller_->model().builtNotices.size(), 1u);
  EXPECT_EQ(controller_->model().builtNotices[0].level, NoticeLevel::warning);
  EXPECT_EQ(controller_->badge(), Badge::warning);
  EXPECT_EQ(controller_->trayIcon().toolTip(), QStringLiteral("Pellix — bus issue"));

  ASSERT_TRUE(rig_.scheduler.fire(std::chrono::milliseconds(4000)));
  EXPECT_TRUE(controller_->model().builtNotices.empty());
  EXPECT_EQ(controller_->badge(), Badge::none);
}

// The remote-bus dialog refuses a name another bus has (an adapter, a virtual or a remote bus)
// under its Name field and stays open with what was typed; the bus being edited keeps its own.
TEST_F(StatusMenuControllerTest, TheRemoteBusDialogStaysOpenWithTheReasonForATakenName) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  service_->addRemoteBus(PellixProtocol::RemoteBusSummary{"lab", "10.0.0.5", 20000,
                                                          PellixProtocol::RemoteBusSummary::Transport::tcp, 0});
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "lab", "vcan0"}));
  controller_->presentRemoteBusDialog = [](const std::optional<PellixProtocol::RemoteBusSummary>& editing,
                                           const std::vector<std::string>& namesInUse) {
    return RemoteBusDialog::present(editing, namesInUse);
  };
  struct Step {
    QString name;
    QString problem;  // empty: the dialog closes
  };
  struct Case {
    const char* what;
    MenuCommand command;
    std::vector<Step> steps;
    std::vector<std::string> busesAfter;
  };
  const Case cases[] = {
      {"add", MenuCommand::addRemoteBus,
       {{"cnbl0112", "a bus named cnbl0112 already exists"}, {"vcan0", "a bus named vcan0 already exists"},
        {"lab", "a bus named lab already exists"}, {"bench", ""}},
       {"bench", "cnbl0112", "lab", "vcan0"}},
      {"edit", MenuCommand::editRemoteBus, {{"vcan0", "a bus named vcan0 already exists"}, {"lab", ""}},
       {"bench", "cnbl0112", "lab", "vcan0"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    std::vector<QString> shown;
    int stillOpen = 0;
    // The dialog runs modally: it is typed into and confirmed from inside its own event loop.
    std::function<void()> drive = [&] {
      auto* dialog = qobject_cast<RemoteBusDialog*>(QApplication::activeModalWidget());
      if (!dialog) {
        QTimer::singleShot(10, drive);
        return;
      }
      dialog->hostField()->setText("10.0.0.6");
      for (const auto& step : testCase.steps) {
        dialog->nameField()->setText(step.name);
        dialog->confirm();
        if (step.problem.isEmpty()) return;
        shown.push_back(dialog->nameProblemShown());
        if (dialog->isVisible() && dialog->result() != QDialog::Accepted) ++stillOpen;
      }
    };
    QTimer::singleShot(0, drive);
    MenuEntry entry;
    entry.command = testCase.command;
    if (testCase.command == MenuCommand::editRemoteBus)
      entry.remote = PellixProtocol::RemoteBusSummary{"lab", "10.0.0.5", 20000, PellixProtocol::RemoteBusSummary::Transport::tcp, 0};
    controller_->perform(entry);
    ASSERT_TRUE(pollUntilNames(testCase.busesAfter));
    std::vector<QString> expected;
    for (const auto& step : testCase.steps)
      if (!step.problem.isEmpty()) expected.push_back(step.problem);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(stillOpen, static_cast<int>(expected.size())) << "the dialog stays open after each refusal";
    EXPECT_FALSE(service_->refusal().has_value()) << "nothing reached the broker to be refused";
  }
}

// A change the broker refuses shows as the refused rate does: a warning notice with the broker's
// reason and the warning icon, for 4 s.
TEST_F(StatusMenuControllerTest, EveryRefusedChangeShowsItsReasonAndTheWarningIconForFourSeconds) {
  using Summary = PellixProtocol::RemoteBusSummary;
  constexpr auto tcp = Summary::Transport::tcp;
  rig_.channels.options.refusedModes = {CANCore::CANMode::listenOnly};
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  service_->addRemoteBus(Summary{"lab", "10.0.0.5", 20000, tcp, 0});
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "lab", "vcan0"}));
  struct Case {
    std::function<void()> change;
    std::string notice;
  };
  const Case cases[] = {
      {[&] { service_->addRemoteBus(Summary{"vcan0", "h", 1, tcp, 0}); },
       "Couldn’t add remote bus vcan0: a bus named vcan0 already exists"},
      {[&] { service_->addRemoteBus(Summary{"", "h", 0, tcp, 0}); },
       "Couldn’t add remote bus h:0: " +
           CANCore::CANError::notSupported("port 0 is out of range (1-65535)").description()},
      {[&] { service_->updateRemoteBus("lab", Summary{"cnbl0112", "h", 1, tcp, 0}); },
       "Couldn’t change remote bus lab: a bus named cnbl0112 already exists"},
      {[&] { service_->updateRemoteBus("gone", Summary{"", "h", 1, tcp, 0}); },
       "Couldn’t change remote bus gone: there is no remote bus named gone"},
      {[&] { service_->removeRemoteBus("gone"); }, "Couldn’t remove gone: there is no remote bus named gone"},
      {[&] { service_->removeVirtualBus("lab"); }, "Couldn’t remove lab: there is no virtual bus named lab"},
      {[&] { service_->setMode("cnbl0112", CANCore::CANMode::listenOnly); },
       "Couldn’t switch cnbl0112 to listen only: " +
           CANCore::CANError::modeNotSupported(CANCore::CANMode::listenOnly, "the adapter has no such mode").description()},
  };
  open();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.notice);
    EXPECT_EQ(controller_->badge(), Badge::none);
    testCase.change();
    ASSERT_TRUE(waitUntil([&] { return service_->refusal().has_value(); }));
    EXPECT_EQ(*service_->refusal(), testCase.notice);
    ASSERT_EQ(controller_->model().builtNotices.size(), 1u) << "the open menu shows it at once";
    EXPECT_EQ(controller_->model().builtNotices[0].text, testCase.notice);
    EXPECT_EQ(controller_->model().builtNotices[0].level, NoticeLevel::warning);
    EXPECT_EQ(controller_->badge(), Badge::warning);

    ASSERT_TRUE(rig_.scheduler.fire(std::chrono::milliseconds(4000)));
    EXPECT_FALSE(service_->refusal().has_value());
    EXPECT_TRUE(controller_->model().builtNotices.empty());
  }
  EXPECT_EQ(controller_->badge(), Badge::none);
}

/// The controller on a service whose settings file cannot be written: its folder is a file.
class StatusMenuUnwritableSettingsTest : public StatusMenuControllerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.blockSettings());
    StatusMenuControllerTest::SetUp();
  }
};

TEST_F(StatusMenuUnwritableSettingsTest, SettingsThatCannotBeWrittenShowANoticeAndTheWarningIconUntilAChangeIsKept) {
  rig_.monitor->arrive(BrokerFakes::adapterInfo("cnbl0112", 11));
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "vcan0"}));
  open();
  EXPECT_TRUE(controller_->model().builtNotices.empty()) << "nothing was written yet";
  EXPECT_EQ(controller_->badge(), Badge::none);

  const std::string notice = "Changes are not being kept: " + rig_.blockedSettingsProblem();
  service_->setBitrate("cnbl0112", 250000);
  ASSERT_TRUE(waitUntil([&] { return service_->settingsProblem().has_value(); }));
  ASSERT_EQ(controller_->model().builtNotices.size(), 1u);
  EXPECT_EQ(controller_->model().builtNotices[0].text, notice);
  EXPECT_EQ(controller_->model().builtNotices[0].level, NoticeLevel::warning);
  EXPECT_EQ(controller_->badge(), Badge::warning) << "the closed menu's icon tells it too";
  // It stays while changes are lost, whatever the time.
  rig_.scheduler.fire(std::chrono::milliseconds(4000));
  EXPECT_EQ(controller_->badge(), Badge::warning);
  service_->addVirtualBus();
  ASSERT_TRUE(pollUntilNames({"cnbl0112", "vcan0", "vcan1"}));
  EXPECT_EQ(service_->settingsProblem(), notice.substr(notice.find(": ") + 2));

  // Once the file can be written, the next change is kept and the notice goes.
  ASSERT_TRUE(QFile::remove(rig_.folder.filePath(QStringLiteral("blocker"))));
  ASSERT_TRUE(QDir(rig_.folder.path()).mkdir(QStringLiteral("blocker")));
  service_->setMode("cnbl0112", CANCore::CANMode::listenOnly);
  ASSERT_TRUE(waitUntil([&] { return !service_->settingsProblem().has_value(); }));
  EXPECT_TRUE(controller_->model().builtNotices.empty());
  EXPECT_EQ(controller_->badge(), Badge::none);
  EXPECT_EQ(service_->settings().modes(), (std::map<std::string, CANCore::CANMode>{{"cnbl0112", CANCore::CANMode::listenOnly}}));
}

/// The controller on a service whose broker's clock is stepped by hand.
class StatusMenuManualClockTest : public StatusMenuControllerTest {
 protected:
  void SetUp() override {
    rig_.useManualClock = true;
    StatusMenuControllerTest::SetUp();
  }
};

// Opening the menu asks the broker to probe its remote buses at once, so that the open menu
// shows their reachability as it is now; nothing else here probes within the probes' floor.
TEST_F(StatusMenuManualClockTest, OpeningTheMenuProbesTheRemoteBuses) {
  service_->addRemoteBus(PellixProtocol::RemoteBusSummary{"lab", "10.0.0.5", 20000,
                                                          PellixProtocol::RemoteBusSummary::Transport::udp, 20001});
  ASSERT_TRUE(pollUntilNames({"lab", "vcan0"}));
  ASSERT_TRUE(rig_.reachability.waitUntil([&] { return rig_.reachability.hostProbeCount() == 1; }));
  rig_.clock.advance(std::chrono::seconds(5));  // past the floor between two probes of a host

  ASSERT_TRUE(ServiceRig::refreshUntil(*service_, [] { return true; }));
  controller_->serviceDidUpdate();
  EXPECT_EQ(rig_.reachability.hostProbeCount(), 1) << "nothing but the opening probes";
  open();
  EXPECT_TRUE(rig_.reachability.waitUntil([&] { return rig_.reachability.hostProbeCount() == 2; }))
      << rig_.reachability.hostProbeCount();
}

/// The controller on a service whose stored remote buses include ports no socket can use.
class StatusMenuSetAsideTest : public StatusMenuControllerTest {
 protected:
  void SetUp() override {
    rig_.options().settings.storeRemoteBuses({lab_, rig_bus_, bench_});
    StatusMenuControllerTest::SetUp();
  }

  const MenuEntry* noticeFor(const std::string& label) {
    open();
    for (const auto& entry : controller_->model().entries)
      if (entry.text().rfind("Remote bus " + label + " was not added", 0) == 0) return &entry;
    return nullptr;
  }
  std::vector<PellixBroker::RemoteBusConfig> stored() const { return PellixAppTesting::readableRemoteBuses(service_->settings()); }
  std::vector<std::string> noticeTexts() const {
    std::vector<std::string> texts;
    for (const auto& notice : controller_->model().builtNotices) texts.push_back(notice.text);
    return texts;
  }

  using Transport = PellixCannelloni::CannelloniTransport;
  const PellixBroker::RemoteBusConfig lab_{"lab", {"lab.local", 99999, Transport::tcp, 0}};
  const PellixBroker::RemoteBusConfig rig_bus_{"rig", {"10.0.0.9", 20000, Transport::tcp, 0}};
  const PellixBroker::RemoteBusConfig bench_{"bench", {"10.0.0.8", 20000, Transport::udp, -1}};
};

TEST_F(StatusMenuSetAsideTest, AStoredPortOutOfRangeIsShownKeptAndMendedOrRemovedFromTheMenu) {
  ASSERT_TRUE(pollUntilNames({"rig", "vcan0"}));
  ASSERT_NE(noticeFor("lab"), nullptr);
  ASSERT_NE(noticeFor("bench"), nullptr);
  EXPECT_EQ(noticeTexts(),
            (std::vector<std::string>{"Remote bus lab was not added: port 99999 is out of range (1-65535)",
                                      "Remote bus bench was not added: local port -1 is out of range (0-65535)"}));
  EXPECT_EQ(controller_->badge(), Badge::warning);
  // Nothing is lost: the settings keep both as they were.
  EXPECT_EQ(stored(), (std::vector<PellixBroker::RemoteBusConfig>{rig_bus_, lab_, bench_}));

  // Edit opens the dialog on the stored values; what it gives back takes the entry's place.
  dialogAnswer_ = PellixProtocol::RemoteBusSummary{"lab", "lab.local", 20001, PellixProtocol::RemoteBusSummary::Transport::tcp, 0};
  controller_->perform(noticeFor("lab")->submenu.at(0));
  ASSERT_TRUE(pollUntilNames({"lab", "rig", "vcan0"}));
  EXPECT_EQ(edited_, lab_.summary());
  EXPECT_EQ(noticeFor("lab"), nullptr);
  const PellixBroker::RemoteBusConfig mended(*dialogAnswer_);
  EXPECT_EQ(stored(), (std::vector<PellixBroker::RemoteBusConfig>{mended, rig_bus_, bench_}));

  // Remove forgets the entry, and only it.
  controller_->perform(noticeFor("bench")->submenu.at(1));
  ASSERT_TRUE(waitUntil([&] {
    rig_.scheduler.fire(std::chrono::milliseconds(1000));
    QCoreApplication::processEvents();
    return service_->setAsideRemoteBuses().empty();
  }));
  EXPECT_EQ(noticeFor("bench"), nullptr);
  EXPECT_EQ(stored(), (std::vector<PellixBroker::RemoteBusConfig>{mended, rig_bus_}));
  EXPECT_EQ(controller_->badge(), Badge::none);
}

/// The controller on a service whose stored list was edited by hand: a good entry, one that
/// cannot be read, and a second entry of a name in use.
class StatusMenuStoredEntriesTest : public StatusMenuSetAsideTest {
 protected:
  void SetUp() override {
    {
      QSettings settings(rig_.options().settings.path(), QSettings::IniFormat);
      settings.setValue(QString::fromLatin1(AppSettings::remoteBusesKey), QString::fromStdString(storedText()));
    }
    StatusMenuControllerTest::SetUp();
  }
  std::string rawList() {
    QSettings settings(rig_.options().settings.path(), QSettings::IniFormat);
    return settings.value(QString::fromLatin1(AppSettings::remoteBusesKey)).toString().toStdString();
  }
  bool pollUntilSetAside(std::size_t count) {
    return waitUntil([&] {
      rig_.scheduler.fire(std::chrono::milliseconds(1000));
      QCoreApplication::processEvents();
      return service_->setAsideRemoteBuses().size() == count;
    });
  }
  std::string storedText() const { return "[" + good_ + ", " + unreadable_ + ",\n " + secondLab_ + "]"; }

  const std::string good_ = R"({"name":"lab","connection":{"host":"10.0.0.9","port":20000,"transport":"tcp","localPort":0}})";
  const std::string unreadable_ = R"({"name": "rig", "connection": {"host": "10.0.0.7", "port": "abc", "transport": "tcp", "localPort": 0}})";
  const std::string secondLab_ = R"({"connection":{"host":"10.0.0.8","port":20001,"transport":"udp","localPort":0},"name":"lab"})";
};

TEST_F(StatusMenuStoredEntriesTest, EveryStoredEntryIsABusOrShownSetAsideAndKeptAsStored) {
  ASSERT_TRUE(pollUntilNames({"lab", "vcan0"}));
  ASSERT_TRUE(pollUntilSetAside(2));
  open();
  EXPECT_EQ(noticeTexts(), (std::vector<std::string>{"Remote bus rig was not added: port \"abc\" is not a port number",
                                                     "Remote bus lab was not added: a bus named lab already exists"}));
  EXPECT_EQ(controller_->badge(), Badge::warning);

  // A change elsewhere stores the list again: the two entries come back byte for byte.
  service_->addRemoteBus(PellixProtocol::RemoteBusSummary{"bench", "10.0.0.6", 20000, PellixProtocol::RemoteBusSummary::Transport::tcp, 0});
  ASSERT_TRUE(pollUntilNames({"bench", "lab", "vcan0"}));
  const std::string bench = R"({"connection":{"host":"10.0.0.6","localPort":0,"port":20000,"transport":"tcp"},"name":"bench"})";
  const std::string lab = R"({"connection":{"host":"10.0.0.9","localPort":0,"port":20000,"transport":"tcp"},"name":"lab"})";
  EXPECT_EQ(rawList(), "[" + bench + "," + lab + "," + unreadable_ + "," + secondLab_ + "]");

  // The unreadable entry opens the dialog on what could be read, and is removed from the menu.
  dialogAnswer_.reset();
  controller_->perform(noticeFor("rig")->submenu.at(0));
  ASSERT_TRUE(waitUntil([&] {
    QCoreApplication::processEvents();
    return dialogs_ == 1;
  }));
  EXPECT_EQ(edited_, (PellixProtocol::RemoteBusSummary{"rig", "10.0.0.7", 20000, PellixProtocol::RemoteBusSummary::Transport::tcp, 0}));
  controller_->perform(noticeFor("rig")->submenu.at(1));
  ASSERT_TRUE(pollUntilSetAside(1));
  EXPECT_EQ(rawList(), "[" + bench + "," + lab + "," + secondLab_ + "]");

  // The second lab, removed from the menu, is gone from the settings too.
  controller_->perform(noticeFor("lab")->submenu.at(1));
  ASSERT_TRUE(pollUntilSetAside(0));
  EXPECT_EQ(rawList(), "[" + bench + "," + lab + "]");
  open();
  EXPECT_TRUE(noticeTexts().empty());
  EXPECT_EQ(controller_->badge(), Badge::none);
}

}  // namespace
}  // namespace PellixApp

namespace PellixApp {
namespace {

TEST(RichMenu, StyledItemsGrowWithTheirLinesAndKeepAPlainTextForAccessibility) {
  RichMenu menu;
  QAction* single = menu.addAction(QString());
  QAction* triple = menu.addAction(QString());
  menu.setStyledTitle(single, StyledText{{"vcan0", TextRole::name}});
  menu.setStyledTitle(triple, StyledText{{"vcan0", TextRole::name}, {"\n<b>1 open</b>\nsecond", TextRole::secondary}});
  menu.adjustSize();
  EXPECT_GT(menu.actionGeometry(triple).height(), menu.actionGeometry(single).height() * 2);
  EXPECT_EQ(triple->text(), QStringLiteral("vcan0 <b>1 open</b> second"));
  ASSERT_NE(menu.styledTitle(triple), nullptr);
  delete triple;
  EXPECT_EQ(menu.styledTitle(triple), nullptr) << "a deleted item's title goes with it";
}


// The header and the notices are disabled items, yet they are read, not greyed out: the header and
// a plain notice in the secondary label colour, the notices' triangles in red (error) and orange
// (warning), light and dark.
TEST(RichMenu, DisabledHeaderAndNoticesStayReadableAndTheirSymbolsKeepTheirColours) {
  MenuInputs inputs;
  inputs.startupError = "The socket could not be served.";
  inputs.rateChangeFailure = std::make_pair(std::string("cnbl0112"), std::int64_t{33'333});
  const auto model = StatusMenuModel::build(inputs, false);

  struct Scheme {
    const char* name;
    QColor window;
    QColor text;
    QColor disabledText;
  };
  for (const auto& scheme : {Scheme{"light", QColor(239, 239, 239), Qt::black, QColor(190, 190, 190)},
                             Scheme{"dark", QColor(45, 45, 45), QColor(236, 236, 236), QColor(110, 110, 110)}}) {
    SCOPED_TRACE(scheme.name);
    RichMenu menu;
    QPalette palette = menu.palette();
    for (const auto role : {QPalette::Window, QPalette::Base, QPalette::Button}) palette.setColor(role, scheme.window);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      palette.setColor(QPalette::Active, role, scheme.text);
      palette.setColor(QPalette::Inactive, role, scheme.text);
      palette.setColor(QPalette::Disabled, role, scheme.disabledText);
    }
    menu.setPalette(palette);
    StatusMenuController::fillMenu(menu, model.entries, nullptr, {}, nullptr);
    menu.popup(QPoint(40, 40));
    const QImage picture = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
    menu.hide();

    // How far the item's text stands out from the menu's background (0 to 255), and whether
    // a pixel of the item is close to a colour.
    const auto action = [&](const std::string& text) -> QAction* {
      for (auto* item : menu.actions())
        if (item->text().startsWith(QString::fromStdString(text))) return item;
      return nullptr;
    };
    const auto contrast = [&](QAction* item) {
      // Inside the menu's frame, which is drawn on the items' outer pixels.
      const QRect area = menu.actionGeometry(item).adjusted(3, 2, -3, -2) & picture.rect();
      int best = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
          best = std::max(best, std::abs(qGray(picture.pixel(x, y)) - qGray(scheme.window.rgb())));
      return best;
    };
    const auto shows = [&](QAction* item, const QColor& color) {
      const QRect area = menu.actionGeometry(item) & picture.rect();
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
          const QColor pixel(picture.pixel(x, y));
          if (std::abs(pixel.red() - color.red()) < 24 && std::abs(pixel.green() - color.green()) < 24 &&
              std::abs(pixel.blue() - color.blue()) < 24)
            return true;
        }
      return false;
    };

    QAction* const header = action("Pellix");
    QAction* const empty = action("No adapters or virtual buses.");
    QAction* const error = action("The socket could not be served.");
    QAction* const warning = action("Couldn");
    ASSERT_TRUE(header && empty && error && warning);
    EXPECT_FALSE(header->isEnabled());
    EXPECT_FALSE(empty->isEnabled());
    // The secondary label colour is the label colour at 55 %: its text stands out from the
    // background by about half as much as a label's; greyed out, by far less.
    const int full = std::abs(qGray(scheme.text.rgb()) - qGray(scheme.window.rgb()));
    EXPECT_GT(contrast(header), full * 4 / 10);
    EXPECT_GT(contrast(empty), full * 4 / 10);
    EXPECT_TRUE(shows(error, QColor(255, 59, 48))) << "the error triangle is red";
    EXPECT_TRUE(shows(warning, QColor(255, 149, 0))) << "the warning triangle is orange";
  }
}

// A menu with more buses than the screen holds keeps one column within the screen and scrolls,
// instead of spreading into columns across the whole screen.
TEST(RichMenu, AMenuTallerThanTheScreenScrollsInOneColumn) {
  MenuInputs inputs;
  for (std::uint64_t i = 0; i < 40; ++i) inputs.buses.push_back(virtualBus(i, "vcan" + std::to_string(i)));
  RichMenu menu;
  std::vector<QAction*> rows;
  StatusMenuController::fillMenu(menu, StatusMenuModel::build(inputs, false).entries, nullptr, {}, &rows);
  menu.popup(QPoint(0, 0));
  const QRect screen = menu.screen()->availableGeometry();
  ASSERT_EQ(rows.size(), 40u);
  ASSERT_GT(menu.actionGeometry(rows[0]).height() * 40, screen.height()) << "the rows need more than the screen";
  EXPECT_LE(menu.height(), screen.height());
  for (auto* row : rows) EXPECT_EQ(menu.actionGeometry(row).left(), menu.actionGeometry(rows[0]).left());
  menu.hide();
}

// Every run of a highlighted row is drawn in the highlighted-text colour: the set-aside notice has
// a submenu, so users highlight it, and its warning text vanishes on the highlight in its own
// colour; so do the secondary and error runs of a bus row.
TEST(RichMenu, EveryRunOfAHighlightedRowIsReadableOnTheHighlight) {
  RichMenu menu;
  QPalette palette = menu.palette();
  palette.setColor(QPalette::Highlight, QColor(0x30, 0x8C, 0xC6));
  palette.setColor(QPalette::HighlightedText, Qt::white);
  menu.setPalette(palette);
  for (const auto role : {TextRole::name, TextRole::dotActive, TextRole::dotPassive, TextRole::secondary,
                          TextRole::warningProse, TextRole::errorProse, TextRole::header}) {
    const QColor color = RichTextLook::color(role, palette, true);
    if (color != palette.color(QPalette::HighlightedText)) {
      EXPECT_GE(contrastRatio(color, palette.color(QPalette::Highlight)), 4.5) << static_cast<int>(role);
    }
  }

  MenuInputs inputs;
  const PellixBroker::RemoteBusConfig lab("lab", {"lab.local", 99999, PellixCannelloni::CannelloniTransport::tcp, 0});
  inputs.setAsideRemoteBuses = {{lab, "port 99999 is out of range (1-65535)", {}}};
  StatusMenuController::fillMenu(menu, StatusMenuModel::build(inputs, false).entries, nullptr, {}, nullptr);
  QAction* notice = nullptr;
  for (auto* action : menu.actions())
    if (action->text().startsWith(QStringLiteral("Remote bus lab"))) notice = action;
  ASSERT_NE(notice, nullptr);
  ASSERT_TRUE(notice->isEnabled());
  menu.popup(QPoint(40, 40));
  menu.setActiveAction(notice);
  const QImage picture = menu.grab().toImage().convertToFormat(QImage::Format_RGB32);
  menu.hide();

  // The text, right of the symbol's column, is drawn in the highlighted text's colour (its
  // anti-aliased edges blend into the highlight), not in the warning colour (1.6:1 there).
  const QRect text = menu.actionGeometry(notice).adjusted(32, 2, -4, -2) & picture.rect();
  const QColor highlight = palette.color(QPalette::Highlight);
  const double wanted = std::min(4.5, contrastRatio(palette.color(QPalette::HighlightedText), highlight)) * 0.95;
  const QColor warning = RichTextLook::color(TextRole::warningProse, palette);
  int ink = 0, readable = 0, warm = 0;
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x) {
      const QColor pixel(picture.pixel(x, y));
      if (contrastRatio(pixel, highlight) < 1.2) continue;
      ++ink;
      if (contrastRatio(pixel, highlight) >= wanted) ++readable;
      if (pixel.red() > pixel.blue()) ++warm;  // the warning colour, or a blend of it
    }
  ASSERT_GT(ink, 50) << "the row is highlighted and its text drawn";
  EXPECT_GE(readable, 10) << "of " << ink << " pixels of text, " << readable << " read at " << wanted << ":1";
  EXPECT_EQ(warm, 0) << "pixels of the warning colour " << warning.name().toStdString();
}

/// The icon at `size` drawn over a panel of one colour.
QImage onPanel(const QIcon& icon, int size, const QColor& panel) {
  QImage image(size, size, QImage::Format_RGB32);
  image.fill(panel);
  QPainter painter(&image);
  icon.paint(&painter, image.rect());
  return image;
}

// The warning and error triangles have a ring that reads on a light grey panel (on which orange
// alone reaches 1.5:1 and red 2.5:1) and a dark one: enough of their outline reaches 3:1.
TEST(MenuPictures, TheWarningAndErrorIconsReadOnALightPanelAndADarkOne) {
  QPalette palette;
  for (const auto badge : {Badge::warning, Badge::error}) {
    const QIcon icon = MenuPictures::trayIcon(badge, palette);
    for (const QColor panel : {QColor(215, 215, 215), QColor(0x20, 0x20, 0x20)}) {
      for (const int size : {16, 22, 32}) {
        const QImage image = onPanel(icon, size, panel);
        int readable = 0;
        double best = 1;
        for (int y = 0; y < size; ++y)
          for (int x = 0; x < size; ++x) {
            const double ratio = contrastRatio(QColor(image.pixel(x, y)), panel);
            best = std::max(best, ratio);
            if (ratio >= 3.0) ++readable;
          }
        EXPECT_GE(readable, 2 * size) << (badge == Badge::warning ? "warning" : "error") << " on "
                                      << panel.name().toStdString() << " at " << size << " px: the best is " << best
                                      << ":1";
      }
    }
  }
}

// The healthy icon is its own symbol, three points joined by a path, not the globe of a remote
// bus's row.
TEST(MenuPictures, TheHealthyIconIsThreePointsJoinedByAPathNotTheRemoteBusGlobe) {
  QPalette palette;
  const QColor ink(0x60, 0xB0, 0xFF);
  const QImage icon = MenuPictures::trayIcon(Badge::none, palette, ink).pixmap(16).toImage();
  const QImage globe = PellixUI::BusGlyphs::pixmap("network", ink, 16).toImage();
  const QImage points = SignalGlyphs::pixmap("point.3.connected.trianglepath.dotted", ink, 16).toImage();
  EXPECT_NE(icon.convertToFormat(QImage::Format_ARGB32), globe.convertToFormat(QImage::Format_ARGB32));
  EXPECT_EQ(icon.convertToFormat(QImage::Format_ARGB32), points.convertToFormat(QImage::Format_ARGB32));
}

}  // namespace
}  // namespace PellixApp
