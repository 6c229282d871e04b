/*
 * Checks the quit question, the remote-bus dialog with the field parsing behind it, and the
 * updater's pending version, all by direct calls on hand-built input. The dialog tests share one
 * path: fill the fields with setText, call confirm(), then read the reasons shown and the dialog's
 * result, without running a modal loop. A refused dialog stays usable, so the same object is then
 * mended and confirmed again. RemoteBusFields sits between the widgets and a bus: fields() gives
 * what was typed, and summary() turns that into a bus, or into nothing without a host. The dialogs
 * are widgets, so they need the QApplication that the suite's global environment creates.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "PellixApp/QuitConfirmation.h"
#include "PellixApp/RemoteBusDialog.h"
#include "PellixApp/Updater.h"
#include "QtTestSupport.h"

namespace PellixApp {
namespace {

using PellixAppTesting::contrastRatio;
using PellixBroker::Broker;
using Transport = PellixProtocol::RemoteBusSummary::Transport;

// The subscriber count is passed apart from the client list, not derived from it, so a test can
// describe a program with two connections (count 2, one client) or subscriptions without a name.
Broker::BusInfo busWithClients(std::string name, std::int64_t subscribers, std::vector<Broker::ClientInfo> clients,
                    std::int64_t unnamed = 0) {
  Broker::BusInfo info;
  info.name = std::move(name);
  info.subscriberCount = subscribers;
  info.clients = std::move(clients);
  info.unnamedClientCount = unnamed;
  return info;
}

// Both an empty bus list and a bus that nobody subscribes to give no value, which means quitting
// without asking.
TEST(QuitConfirmation, NoQuestionWithoutSubscribers) {
  EXPECT_FALSE(QuitConfirmation::make({}).has_value());
  EXPECT_FALSE(QuitConfirmation::make({busWithClients("vcan0", 0, {})}).has_value());
}

// The lines are grouped by program, not by bus, and do not follow the input order: Logger comes
// first on both buses, yet Dash leads the result. The live flag belongs to one program on one bus,
// so Logger is marked on vcan0 but not on cnbl0014. The bus without subscribers is dropped, which
// leaves 2 of the 3.
TEST(QuitConfirmation, ListsEachProgramWithItsBusesAndMarksLiveOnes) {
  const auto question = QuitConfirmation::make(
      {busWithClients("cnbl0014", 1, {{"Logger", false}}), busWithClients("idle", 0, {}),
       busWithClients("vcan0", 2, {{"Logger", true}, {"Dash", false}})});
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->buses().size(), 2u);
  EXPECT_EQ(question->appLines(), (std::vector<std::string>{"Dash — vcan0", "Logger — cnbl0014, vcan0 (live)"}));
  EXPECT_EQ(question->informativeText(), "These apps are connected:\n\nDash — vcan0\nLogger — cnbl0014, vcan0 (live)");
}

TEST(QuitConfirmation, UnnamedProgramsAreCountedFromTheirOwnSubscriptionsAfterTheNamedOnes) {
  // Three subscriptions: two unnamed ones and one of Logger.
  const auto question = QuitConfirmation::make({busWithClients("vcan0", 3, {{"Logger", false}}, 2)});
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->appLines(), (std::vector<std::string>{"Logger — vcan0", "2 unnamed apps — vcan0"}));
  // Two connections of one named program are not an unnamed one.
  const auto twice = QuitConfirmation::make({busWithClients("vcan0", 2, {{"Logger", true}}, 0)});
  // Subtracting the named clients from the subscribers would give 2 - 1 = 1 unnamed app here; the
  // explicit count of 0 must win.
  EXPECT_EQ(twice->appLines(), (std::vector<std::string>{"Logger — vcan0 (live)"}));
}

// The whole text has to be one integer with at most one sign; anything else, surrounding spaces
// included, falls back to 20000. Parsing does not check the port range: "-5" comes through as -5,
// so that confirm() can refuse it by its value. The twenty-digit text does not fit in 64 bits and
// falls back too.
TEST(RemoteBusFields, PortTexts) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"20001", 20001}, {"", 20000},   {"abc", 20000}, {"20001 ", 20000}, {" 20001", 20000}, {"-5", -5},
      {"+7", 7},        {"+-7", 20000}, {"-", 20000},  {"+", 20000},      {"99999999999999999999", 20000},
      {"0x10", 20000},
  };
  // The quotes around the text make a leading or trailing space visible in a failure message.
  for (const auto& [text, expected] : cases) EXPECT_EQ(RemoteBusFields::portValue(text), expected) << '"' << text << '"';
}

TEST(RemoteBusFields, SummaryTrimsSpacesAndTabsAndNeedsAHost) {
  RemoteBusFields fields;
  fields.host = " \t ";
  EXPECT_FALSE(fields.summary().has_value());
  fields.host = "\t10.0.0.9 ";
  fields.name = "  lab\t";
  // Not a number, so the summary below carries the fallback port 20000; the transport is never set
  // and comes out as TCP.
  fields.port = "x";
  fields.localPort = "20005";
  const auto summary = fields.summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (PellixProtocol::RemoteBusSummary{"lab", "10.0.0.9", 20000, Transport::tcp, 20005}));
  fields.host = "host\n";
  EXPECT_EQ(fields.summary()->host, "host\n");  // only spaces and tabs are trimmed
}

TEST(RemoteBusDialog, ANewBusStartsWithTCPBothPortsAndNoListenPort) {
  RemoteBusDialog dialog(std::nullopt);
  EXPECT_EQ(dialog.transportField()->currentText(), "TCP");
  EXPECT_EQ(dialog.portField()->text(), "20000");
  EXPECT_EQ(dialog.localPortField()->text(), "20000");
  EXPECT_FALSE(dialog.localPortRowVisible());
  EXPECT_EQ(dialog.windowTitle(), "Add Remote Bus");
  EXPECT_FALSE(dialog.fields().summary().has_value());  // Add with an empty host is a cancel
}

TEST(RemoteBusDialog, EditingAUDPBusShowsTheListenPortUntilTCPIsChosen) {
  RemoteBusDialog dialog(PellixProtocol::RemoteBusSummary{"lab", "10.0.0.9", 20001, Transport::udp, 20002});
  EXPECT_EQ(dialog.windowTitle(), "Edit Remote Bus");
  EXPECT_EQ(dialog.nameField()->text(), "lab");
  EXPECT_EQ(dialog.hostField()->text(), "10.0.0.9");
  EXPECT_EQ(dialog.portField()->text(), "20001");
  EXPECT_EQ(dialog.transportField()->currentText(), "UDP");
  EXPECT_TRUE(dialog.localPortRowVisible());

  dialog.transportField()->setCurrentIndex(0);
  EXPECT_FALSE(dialog.localPortRowVisible());
  // Hiding the row does not reset it: the listen port 20002 is still in the summary although TCP
  // is chosen.
  EXPECT_EQ(dialog.fields().summary(),
            (PellixProtocol::RemoteBusSummary{"lab", "10.0.0.9", 20001, Transport::tcp, 20002}));
}

// A refused field's reason is in the error text colour of the dialog's palette: readable on a
// light dialog and on a dark one.
TEST(RemoteBusDialog, TheReasonUnderAFieldReadsOnALightAndADarkDialog) {
  // The palette is application-wide, so it is saved here and put back after each case to keep the
  // colours out of later tests.
  const QPalette original = QApplication::palette();
  struct Case {
    const char* name;
    QColor window;
    QColor text;
  };
  const Case cases[] = {{"light", QColor(0xEF, 0xEF, 0xEF), QColor(0x10, 0x10, 0x10)},
                        {"dark", QColor(0x2B, 0x2B, 0x2B), QColor(0xEE, 0xEE, 0xEE)}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    QPalette palette = original;
    palette.setColor(QPalette::Window, testCase.window);
    palette.setColor(QPalette::WindowText, testCase.text);
    QApplication::setPalette(palette);
    {
      // Created after setPalette, so that it takes its colours from the palette of this case, and
      // destroyed at the end of the block, before the original palette returns.
      RemoteBusDialog dialog(std::nullopt);
      dialog.hostField()->setText("lab.local");
      dialog.portField()->setText("99999");
      dialog.confirm();
      const QLabel* reason = nullptr;
      // The dialog gives the reason's text but not its label, so the label is found by that text.
      // Empty labels are skipped, or one could match an empty reason.
      for (const auto* label : dialog.findChildren<QLabel*>())
        if (!label->text().isEmpty() && label->text() == dialog.portProblemShown()) reason = label;
      ASSERT_NE(reason, nullptr);
      const QColor color = reason->palette().color(QPalette::WindowText);
      // 4.5:1 is the WCAG minimum contrast for text of normal size.
      EXPECT_GE(contrastRatio(color, dialog.palette().color(QPalette::Window)), 4.5) << color.name().toStdString();
      // Contrast alone would also pass for the plain text colour; a grey such as EEEEEE has equal
      // red and green and fails here.
      EXPECT_GT(color.red(), color.green() + 40) << "red: " << color.name().toStdString();
    }
    QApplication::setPalette(original);
  }
}

TEST(RemoteBusDialog, APortOutOfRangeIsRefusedUnderItsFieldKeepingWhatWasTyped) {
  struct Case {
    const char* name;
    int transport;  // pop-up index: 0 TCP, 1 UDP
    const char* port;
    const char* localPort;
    const char* portProblem;
    const char* localPortProblem;
  };
  // An empty problem text means that no reason is expected under that field. The two ranges differ
  // at the bottom: 0 is refused as a peer port but accepted as a listen port.
  const Case cases[] = {
      {"peer port", 0, "99999", "20000", "port 99999 is out of range (1-65535)", ""},
      {"negative peer port", 1, "-1", "20000", "port -1 is out of range (1-65535)", ""},
      {"listen port", 1, "20000", "70000", "", "local port 70000 is out of range (0-65535)"},
      {"both", 1, "0", "-5", "port 0 is out of range (1-65535)", "local port -5 is out of range (0-65535)"},
      // TCP does not use the listen port, but it is kept: the row comes back into view.
      {"hidden listen port", 0, "20000", "65536", "", "local port 65536 is out of range (0-65535)"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RemoteBusDialog dialog(std::nullopt);
    dialog.hostField()->setText("lab.local");
    dialog.transportField()->setCurrentIndex(testCase.transport);
    dialog.portField()->setText(testCase.port);
    dialog.localPortField()->setText(testCase.localPort);
    // Taken before confirm(), to show that a refusal neither corrects nor clears what was typed.
    const RemoteBusFields typed = dialog.fields();

    dialog.confirm();
    EXPECT_NE(dialog.result(), QDialog::Accepted) << "the dialog stays open";
    EXPECT_EQ(dialog.fields(), typed);
    EXPECT_EQ(dialog.portProblemShown().toStdString(), testCase.portProblem);
    EXPECT_EQ(dialog.localPortProblemShown().toStdString(), testCase.localPortProblem);
    // A reason in a hidden row could not be seen, so the row must be in view even when TCP is
    // chosen.
    if (*testCase.localPortProblem) {
      EXPECT_TRUE(dialog.localPortRowVisible());
    }

    // Mending a field takes its reason away; once both are in range, the dialog closes.
    dialog.portField()->setText("20001");
    // The reason goes as soon as the text changes, without another confirm().
    EXPECT_TRUE(dialog.portProblemShown().isEmpty());
    dialog.localPortField()->setText("0");
    EXPECT_TRUE(dialog.localPortProblemShown().isEmpty());
    // With its reason gone, the row's visibility depends on the transport again: the "hidden
    // listen port" case hides it once more.
    EXPECT_EQ(dialog.localPortRowVisible(), testCase.transport == 1);
    dialog.confirm();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(dialog.fields().summary());
    EXPECT_EQ(dialog.fields().summary()->port, 20001);
  }

  // An empty host is a cancel, whatever the ports.
  RemoteBusDialog empty(std::nullopt);
  empty.portField()->setText("99999");
  empty.confirm();
  // Accepted does not by itself mean that a bus was entered; the missing summary is what tells a
  // cancel.
  EXPECT_EQ(empty.result(), QDialog::Accepted);
  EXPECT_FALSE(empty.fields().summary());
}

TEST(RemoteBusDialog, ANameOrHostLongerThanTheBrokerCarriesIsRefusedUnderItsField) {
  // "€" is three bytes of UTF-8: 21845 of them are the 65535 bytes the broker's wire carries, one
  // more is over, and both fit in a text field.
  const auto euros = [](int count) {
    // The limit counts bytes while a QLineEdit counts UTF-16 units, 32767 by default. Plain ASCII
    // would need 65536 characters to go over and would be cut off; 21846 euro signs fit and make
    // 65538 bytes.
    QString text;
    for (int i = 0; i < count; ++i) text += QChar(0x20AC);
    return text;
  };
  struct Case {
    const char* name;
    QString busName;
    QString host;
    const char* nameProblem;
    const char* hostProblem;
  };
  const Case cases[] = {
      {"name at the limit", euros(21845), "lab.local", "", ""},
      {"host at the limit", "lab", euros(21845), "", ""},
      {"name over", euros(21846), "lab.local", "the name is longer than 65535 bytes", ""},
      {"host over", "lab", euros(21846), "", "the host is longer than 65535 bytes"},
      {"both over", euros(21846), euros(21846), "the name is longer than 65535 bytes",
       "the host is longer than 65535 bytes"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RemoteBusDialog dialog(std::nullopt);
    dialog.nameField()->setText(testCase.busName);
    dialog.hostField()->setText(testCase.host);
    // setText cuts a text at the field's maximum length without an error, and a shortened name
    // would turn the "over" cases into valid ones.
    ASSERT_EQ(dialog.nameField()->text(), testCase.busName) << "the field holds the whole text";
    ASSERT_EQ(dialog.hostField()->text(), testCase.host);
    const RemoteBusFields typed = dialog.fields();

    dialog.confirm();
    EXPECT_EQ(dialog.nameProblemShown().toStdString(), testCase.nameProblem);
    EXPECT_EQ(dialog.hostProblemShown().toStdString(), testCase.hostProblem);
    // Cases within the limit close at the first confirm(), so there is nothing to mend.
    if (!*testCase.nameProblem && !*testCase.hostProblem) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      continue;
    }
    EXPECT_NE(dialog.result(), QDialog::Accepted) << "the dialog stays open";
    EXPECT_EQ(dialog.fields(), typed);

    // Mending the fields takes the reasons away, and the dialog closes.
    dialog.nameField()->setText("lab");
    EXPECT_TRUE(dialog.nameProblemShown().isEmpty());
    dialog.hostField()->setText("lab.local");
    EXPECT_TRUE(dialog.hostProblemShown().isEmpty());
    dialog.confirm();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
}

TEST(RemoteBusDialog, ANameAnotherBusHasIsRefusedUnderTheNameField) {
  // An adapter, a virtual bus and a remote bus, as the menu passes them.
  const std::vector<std::string> inUse{"cnbl0112", "vcan0", "lab"};
  struct Case {
    QString typed;
    const char* problem;
  };
  const Case cases[] = {
      {"cnbl0112", "a bus named cnbl0112 already exists"},
      {"vcan0", "a bus named vcan0 already exists"},
      {" lab\t", "a bus named lab already exists"},  // as the bus would be named: trimmed
      {"Lab", ""},                                    // names are told apart by case, as the broker does
      {"", ""},                                       // the broker picks a free name
  };
  // Each name gets a fresh dialog with the same list of names in use and a valid host, so that the
  // name is the one thing that can be refused.
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.typed.toStdString());
    RemoteBusDialog dialog(std::nullopt, inUse);
    dialog.nameField()->setText(testCase.typed);
    dialog.hostField()->setText("lab.local");
    const RemoteBusFields typed = dialog.fields();
    dialog.confirm();
    EXPECT_EQ(dialog.nameProblemShown().toStdString(), testCase.problem);
    if (!*testCase.problem) {
      EXPECT_EQ(dialog.result(), QDialog::Accepted);
      continue;
    }
    EXPECT_NE(dialog.result(), QDialog::Accepted) << "the dialog stays open";
    // Trimming serves the comparison only: " lab\t" is refused as lab but stays in the field with
    // its space and tab.
    EXPECT_EQ(dialog.fields(), typed) << "what was typed stays";

    dialog.nameField()->setText("lab2");
    EXPECT_TRUE(dialog.nameProblemShown().isEmpty());
    dialog.confirm();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
}

// An update the user asked for leaves no pending version. One found in the background stays
// pending until it is attended to or its session ends, and both ways out are tried.
TEST(Updater, KeepsOnlyUpdatesFoundWithoutTheUserAsking) {
  Updater updater;
  EXPECT_FALSE(updater.controller().canCheckForUpdates());
  int changes = 0;
  updater.onChange = [&] { ++changes; };
  updater.willShowUpdate(/*userInitiated=*/true, "2.0");
  EXPECT_FALSE(updater.pendingVersion().has_value());
  updater.willShowUpdate(false, "2.1");
  EXPECT_EQ(updater.pendingVersion(), "2.1");
  updater.didAttendToUpdate();
  EXPECT_FALSE(updater.pendingVersion().has_value());
  updater.willShowUpdate(false, "2.2");
  updater.didFinishUpdateSession();
  EXPECT_FALSE(updater.pendingVersion().has_value());
  // Two background finds and two clearings make 4; the update the user asked for adds no change.
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace PellixApp
