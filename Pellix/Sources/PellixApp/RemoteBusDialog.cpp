/*
 * Lets the user enter or change the settings of a remote bus and hands them back as a summary.
 * Text moves from an existing summary into RemoteBusFields, from there into the widgets, and back
 * the same way through fields() and summary(). The checks live in RemoteBusFields and need no
 * widgets; the dialog runs them in confirm() and shows each reason in a row under its field.
 * Typing in a field only clears its reason, and the next check waits for the next confirm().
 * present() wraps all this in one modal call.
 */
#include "PellixApp/RemoteBusDialog.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

#include "PellixApp/AppText.h"
#include "PellixBroker/RemoteBusConfig.h"
#include "PellixUI/BusPalette.h"

namespace PellixApp {

namespace {

/// Spaces and tabs removed at both ends; line breaks stay.
std::string trimmed(const std::string& text) {
  // A text of nothing but spaces and tabs has no first character to find and becomes empty; "
  // remote0 " becomes "remote0".
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

QLineEdit* makeField(const std::string& text) {
  auto* field = new QLineEdit(QString::fromStdString(text));
  field->setMinimumWidth(200);
  return field;
}

// The plain format matters most for the reason labels, whose text can repeat a name the user
// typed.
QLabel* makeLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

RemoteBusFields RemoteBusFields::editing(const std::optional<PellixProtocol::RemoteBusSummary>& summary) {
  RemoteBusFields fields;
  if (!summary) return fields;
  fields.name = summary->name;
  fields.host = summary->host;
  fields.port = std::to_string(summary->port);
  fields.localPort = std::to_string(summary->localPort);
  // Anything that is not UDP is taken as TCP, so the dialog has just two cases to show.
  fields.transport = summary->transport == Transport::udp ? Transport::udp : Transport::tcp;
  return fields;
}

// Reads the number without checking its range: "99999" gives 99999, which portProblem() can then
// refuse. A text that is not entirely a number, such as "", "80x" or " 80", gives the default
// port, and so does a number too large for 64 bits. Spaces are not trimmed here.
std::int64_t RemoteBusFields::portValue(const std::string& text) {
  // from_chars takes a leading minus but no plus; anything else around the digits is refused.
  std::string_view digits(text);
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // Without this test "+-5" would pass, because from_chars would read the rest as -5.
    if (!digits.empty() && digits.front() == '-') return PellixProtocol::RemoteBusSummary::defaultPort;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars succeeds on "80x" with the value 80 and stops at the x, so the end position has to
  // be compared as well.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return PellixProtocol::RemoteBusSummary::defaultPort;
  return value;
}

// Judges the number that portValue() reads, so a text that is no number is judged as the default
// port.
std::optional<std::string> RemoteBusFields::portProblem() const { return PellixBroker::remotePortProblem(portValue(port)); }

std::optional<std::string> RemoteBusFields::localPortProblem() const {
  return PellixBroker::localPortProblem(portValue(localPort));
}

std::optional<std::string> RemoteBusFields::nameProblem(const std::vector<std::string>& namesInUse) const {
  // Only the name is filled in, so a host that is too long is not reported under the name field.
  // hostProblem() does the same the other way round.
  PellixBroker::RemoteBusConfig config;
  config.name = trimmed(name);
  if (auto problem = PellixBroker::wireTextProblem(config)) return problem;
  // An empty name lets the broker choose a free one.
  if (!config.name.empty() && std::find(namesInUse.begin(), namesInUse.end(), config.name) != namesInUse.end())
    return appFormat("a bus named %@ already exists", "Why a bus could not be added or renamed (name)", config.name);
  return std::nullopt;
}

std::optional<std::string> RemoteBusFields::hostProblem() const {
  PellixBroker::RemoteBusConfig config;
  config.connection.host = trimmed(host);
  return PellixBroker::wireTextProblem(config);
}

// Requires only a host; it does not refuse a port out of range or a name in use. A caller that
// needs usable settings has to run the problem checks first, as confirm() does.
std::optional<PellixProtocol::RemoteBusSummary> RemoteBusFields::summary() const {
  PellixProtocol::RemoteBusSummary result;
  result.host = trimmed(host);
  if (result.host.empty()) return std::nullopt;
  result.name = trimmed(name);
  result.port = portValue(port);
  result.transport = transport;
  result.localPort = portValue(localPort);  // kept as entered even for TCP
  return result;
}

RemoteBusDialog::RemoteBusDialog(const std::optional<PellixProtocol::RemoteBusSummary>& editing,
                                 std::vector<std::string> namesInUse, QWidget* parent)
    : QDialog(parent), namesInUse_(std::move(namesInUse)) {
  const RemoteBusFields initial = RemoteBusFields::editing(editing);
  const QString title = editing ? appQString("Edit Remote Bus", "Title of the remote-bus dialog when changing an existing one")
                                : appQString("Add Remote Bus", "Title of the remote-bus dialog");
  setWindowTitle(title);

  auto* heading = makeLabel(title);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  auto* subtitle = makeLabel(appQString("Bridge a CAN interface on another machine running cannelloni.",
                                        "Subtitle of the remote-bus dialog"));

  name_ = makeField(initial.name);
  name_->setPlaceholderText(appQString("optional — e.g. remote0", "Remote-bus dialog placeholder: the bus name may be left blank"));
  host_ = makeField(initial.host);
  host_->setPlaceholderText(appQString("hostname or IP", "Remote-bus dialog placeholder: how to address the host"));
  port_ = makeField(initial.port);
  localPort_ = makeField(initial.localPort);
  transport_ = new QComboBox;
  // The preselection below and fields() both take index 1 as UDP, so the order of these two
  // entries must not change alone.
  transport_->addItem(QStringLiteral("TCP"));
  transport_->addItem(QStringLiteral("UDP"));
  transport_->setCurrentIndex(initial.transport == RemoteBusFields::Transport::udp ? 1 : 0);

  form_ = new QFormLayout;
  form_->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form_->setHorizontalSpacing(8);
  form_->setVerticalSpacing(8);
  // A refused field's reason shows on a row of its own under the field.
  // Its colour is the error text colour for the dialog's palette, light or dark.
  const auto problemLabel = [] {
    auto* label = makeLabel(QString());
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText,
                     PellixUI::BusPalette::proseColor(PellixProtocol::BusHealth::Severity::error, palette));
    label->setPalette(palette);
    return label;
  };
  // These labels start empty, and an empty text is what marks a field as not refused.
  nameProblem_ = problemLabel();
  hostProblem_ = problemLabel();
  portProblem_ = problemLabel();
  localPortProblem_ = problemLabel();
  form_->addRow(makeLabel(appQString("Name:", "Remote-bus dialog field: what to call the bus")), name_);
  form_->addRow(QString(), nameProblem_);
  form_->addRow(makeLabel(appQString("Host:", "Remote-bus dialog field: the host's address")), host_);
  form_->addRow(QString(), hostProblem_);
  form_->addRow(makeLabel(appQString("Port:", "Remote-bus dialog field: the host's cannelloni port")), port_);
  form_->addRow(QString(), portProblem_);
  form_->addRow(makeLabel(appQString("Transport:", "Remote-bus dialog field: TCP or UDP")), transport_);
  form_->addRow(makeLabel(appQString("Listen port:", "Remote-bus dialog field: the UDP port this machine listens on")),
                localPort_);
  form_->addRow(QString(), localPortProblem_);

  auto* buttons = new QDialogButtonBox;
  auto* confirm = buttons->addButton(editing ? appQString("Save", "Remote-bus dialog: confirm the edited settings")
                                             : appQString("Add", "Remote-bus dialog: confirm adding the bus"),
                                     QDialogButtonBox::AcceptRole);
  confirm->setDefault(true);
  buttons->addButton(appQString("Cancel", "Dismiss a dialog without acting"), QDialogButtonBox::RejectRole);
  // Goes to confirm() and not straight to accept(), so that a refused field can keep the dialog
  // open.
  connect(buttons, &QDialogButtonBox::accepted, this, &RemoteBusDialog::confirm);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(heading);
  layout->addWidget(subtitle);
  layout->addLayout(form_);
  layout->addWidget(buttons);

  // The handlers are connected after the fields have their first texts and all rows exist, since
  // they change the form's rows and read the other widgets.
  connect(transport_, &QComboBox::currentIndexChanged, this, [this] { updateLocalPortVisibility(); });
  connect(name_, &QLineEdit::textChanged, this, [this] { showProblem(nameProblem_, std::nullopt); });
  connect(host_, &QLineEdit::textChanged, this, [this] { showProblem(hostProblem_, std::nullopt); });
  connect(port_, &QLineEdit::textChanged, this, [this] { showProblem(portProblem_, std::nullopt); });
  connect(localPort_, &QLineEdit::textChanged, this, [this] { showProblem(localPortProblem_, std::nullopt); });
  // The listen-port reason is missing from this list because updateLocalPortVisibility() sets its
  // row together with that of the field.
  for (QLabel* label : {nameProblem_, hostProblem_, portProblem_}) form_->setRowVisible(label, false);
  updateLocalPortVisibility();
  host_->setFocus();
}

// Takes the texts untrimmed and unchecked; trimming and reading the numbers is left to
// RemoteBusFields.
RemoteBusFields RemoteBusDialog::fields() const {
  RemoteBusFields fields;
  fields.name = name_->text().toStdString();
  fields.host = host_->text().toStdString();
  fields.port = port_->text().toStdString();
  fields.localPort = localPort_->text().toStdString();
  fields.transport = transport_->currentIndex() == 1 ? RemoteBusFields::Transport::udp : RemoteBusFields::Transport::tcp;
  return fields;
}

// isHidden() tells whether the row itself was hidden, whereas isVisible() would also be false as
// long as the dialog is not on the screen.
bool RemoteBusDialog::localPortRowVisible() const { return !localPort_->isHidden(); }

QString RemoteBusDialog::nameProblemShown() const { return nameProblem_->isHidden() ? QString() : nameProblem_->text(); }

QString RemoteBusDialog::hostProblemShown() const { return hostProblem_->isHidden() ? QString() : hostProblem_->text(); }

QString RemoteBusDialog::portProblemShown() const { return portProblem_->isHidden() ? QString() : portProblem_->text(); }

QString RemoteBusDialog::localPortProblemShown() const {
  return localPortProblem_->isHidden() ? QString() : localPortProblem_->text();
}

// Works out both listen-port rows from the chosen transport and the reason label's text. It runs
// whenever one of the two changes, so showProblem() has to set the text before calling it.
void RemoteBusDialog::updateLocalPortVisibility() {
  // A refused listen port stays in view with TCP too, so that it can be mended.
  const bool refused = !localPortProblem_->text().isEmpty();
  form_->setRowVisible(localPort_, fields().showsLocalPort() || refused);
  form_->setRowVisible(localPortProblem_, refused);
}

void RemoteBusDialog::showProblem(QLabel* label, const std::optional<std::string>& problem) {
  const QString text = problem ? QString::fromStdString(*problem) : QString();
  // Most keystrokes end here: a field with no reason showing already has the empty text, and the
  // form is not laid out again.
  if (label->text() == text) return;
  label->setText(text);
  // The listen-port reason also decides whether the field itself is shown with TCP, so its rows
  // cannot be switched on their own like the others.
  if (label == localPortProblem_)
    updateLocalPortVisibility();
  else
    form_->setRowVisible(label, problem.has_value());
}

void RemoteBusDialog::confirm() {
  const RemoteBusFields entered = fields();
  // With an empty host there is no summary: no field is checked, the dialog is accepted, and
  // present() still returns nothing because it asks for the summary again.
  if (entered.summary()) {
    const std::pair<QLineEdit*, QLabel*> rows[] = {
        {name_, nameProblem_}, {host_, hostProblem_}, {port_, portProblem_}, {localPort_, localPortProblem_}};
    // Matched to `rows` by index, so the two lists must keep the same order and length. That order
    // also decides which refused field gets the focus.
    const std::optional<std::string> problems[] = {entered.nameProblem(namesInUse_), entered.hostProblem(), entered.portProblem(),
                                                   entered.localPortProblem()};
    QLineEdit* firstRefused = nullptr;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      // Runs for the fields without a problem too, which clears a reason left from an earlier
      // attempt. All refused fields thus show their reasons at once.
      showProblem(rows[i].second, problems[i]);
      if (problems[i] && !firstRefused) firstRefused = rows[i].first;
    }
    if (firstRefused) {
      firstRefused->setFocus();
      return;
    }
  }
  accept();
}

std::optional<PellixProtocol::RemoteBusSummary> RemoteBusDialog::present(
    const std::optional<PellixProtocol::RemoteBusSummary>& editing, std::vector<std::string> namesInUse, QWidget* parent) {
  RemoteBusDialog dialog(editing, std::move(namesInUse), parent);
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // exec() has returned but the dialog still exists, so its widgets can be read here. An accepted
  // dialog with an empty host gives nothing, just like Cancel.
  return dialog.fields().summary();
}

}  // namespace PellixApp
