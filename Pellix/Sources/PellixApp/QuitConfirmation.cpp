/*
 * Decides whether a quit needs a question, words it and asks it. make() copies the buses that have
 * a subscriber and returns nothing when there are none, so a confirmation made there holds at
 * least one bus. confirm() shows informativeText(), which is built from appLines(); all three work
 * from that one copy and do not see later changes on the broker.
 */
#include "PellixApp/QuitConfirmation.h"

#include <map>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "PellixApp/AppText.h"

namespace PellixApp {

namespace {

std::string appLine(const std::string& app, const std::string& buses) {
  return appFormat("%1$@ — %2$@", "Quit prompt line: an app (or a count of unnamed ones) and its buses", app, buses);
}

}  // namespace

std::optional<QuitConfirmation> QuitConfirmation::make(const std::vector<PellixBroker::Broker::BusInfo>& buses) {
  std::vector<PellixBroker::Broker::BusInfo> used;
  for (const auto& bus : buses)
    if (bus.subscriberCount >= 1) used.push_back(bus);
  if (used.empty()) return std::nullopt;
  return QuitConfirmation(std::move(used));
}

std::vector<std::string> QuitConfirmation::appLines() const {
  // Turns buses with their clients round into programs with their buses. The map sorts the
  // programs by name, while the labels of each keep the order of the buses: Logger on cnbl0014 and
  // live on vcan0 becomes one entry with "cnbl0014" and "vcan0 (live)".
  std::map<std::string, std::vector<std::string>> labelsByApp;
  for (const auto& bus : buses_)
    for (const auto& client : bus.clients)
      labelsByApp[client.name].push_back(
          client.isLive ? appFormat("%@ (live)", "Quit prompt: marks a bus the app has actually gone on-bus on", bus.name)
                        : bus.name);

  std::vector<std::string> lines;
  for (const auto& [app, labels] : labelsByApp) {
    std::string joined;
    for (const auto& label : labels) joined += (joined.empty() ? "" : ", ") + label;
    lines.push_back(appLine(app, joined));
  }
  // Programs that sent no name are counted per bus from their own subscriptions, so two
  // connections of one named program never make an unnamed one appear.
  for (const auto& bus : buses_)
    if (bus.unnamedClientCount > 0)
      lines.push_back(appLine(appFormat("%lld unnamed apps", "Quit prompt: clients too old to send a name, counted instead",
                                        bus.unnamedClientCount),
                              bus.name));
  return lines;
}

std::string QuitConfirmation::informativeText() const {
  std::string text = appString("These apps are connected:", "Quit prompt: introduces the list of apps that would lose their bus");
  text += "\n";
  for (const auto& line : appLines()) text += "\n" + line;
  return text;
}

bool QuitConfirmation::confirm(QWidget* parent) const {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setTextFormat(Qt::PlainText);  // program and bus names are data, never markup
  box.setText(appQString("Quit Pellix?", "Title of the quit-with-clients-attached prompt"));
  box.setInformativeText(QString::fromStdString(informativeText()));
  // Qt offers no accessor for this label, so it is looked up by the object name Qt gives it. The
  // label exists only once an informative text is set, hence the order; if the name is not found,
  // the dialog still works.
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    label->setTextFormat(Qt::PlainText);
  auto* quit = box.addButton(appQString("Quit Pellix", "Quit prompt: go ahead and quit anyway"), QMessageBox::AcceptRole);
  box.addButton(appQString("Cancel", "Dismiss a dialog without acting"), QMessageBox::RejectRole);
  box.setDefaultButton(quit);
  if (parent == nullptr) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.raise();
  box.activateWindow();
  box.exec();
  // Escape or closing the window does not count as a click on `quit`, so both keep the application
  // running.
  return box.clickedButton() == quit;
}

}  // namespace PellixApp
