#pragma once
// The dialog in which the user adds a remote (cannelloni) bus or changes one.

#include <optional>
#include <string>
#include <vector>

#include <QDialog>

#include "PellixProtocol/Payloads.h"

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

namespace PellixApp {

/// What the dialog's fields hold, and how they become a remote-bus summary.
struct RemoteBusFields {
  using Transport = PellixProtocol::RemoteBusSummary::Transport;

  std::string name;
  std::string host;
  std::string port = "20000";
  std::string localPort = "20000";
  Transport transport = Transport::tcp;

  /// Filled from an existing bus, or the defaults for a new one (TCP, both ports 20000).
  static RemoteBusFields editing(const std::optional<PellixProtocol::RemoteBusSummary>& summary);
  /// The entered settings; nothing when the host is empty after trimming spaces and tabs.
  std::optional<PellixProtocol::RemoteBusSummary> summary() const;
  /// The listen port matters only for UDP.
  bool showsLocalPort() const noexcept { return transport == Transport::udp; }
  /// A port text: an optional sign and decimal digits, nothing else; otherwise 20000.
  static std::int64_t portValue(const std::string& text);
  /// Why the entered port cannot be used ("port 99999 is out of range (1-65535)"), or nothing.
  std::optional<std::string> portProblem() const;
  /// The same for the listen port (0...65535), checked for TCP too: the broker stores it all the same.
  std::optional<std::string> localPortProblem() const;
  /// Why the entered name, or host, cannot be used: longer than the broker's wire carries
  /// ("the host is longer than 65535 bytes"), a name one of `namesInUse` already has, or nothing.
  std::optional<std::string> nameProblem(const std::vector<std::string>& namesInUse = {}) const;
  std::optional<std::string> hostProblem() const;

  friend bool operator==(const RemoteBusFields&, const RemoteBusFields&) = default;
};

class RemoteBusDialog : public QDialog {
  Q_OBJECT
 public:
  /// `namesInUse`: the names of the other buses (adapters, virtual and remote buses), which the
  /// name may not take.
  explicit RemoteBusDialog(const std::optional<PellixProtocol::RemoteBusSummary>& editing,
                           std::vector<std::string> namesInUse = {}, QWidget* parent = nullptr);

  /// Runs the dialog modally: the entered settings, or nothing when the user cancels or leaves
  /// the host empty.
  static std::optional<PellixProtocol::RemoteBusSummary> present(
      const std::optional<PellixProtocol::RemoteBusSummary>& editing, std::vector<std::string> namesInUse = {},
      QWidget* parent = nullptr);

  /// The fields as they stand.
  RemoteBusFields fields() const;
  /// Whether the listen-port row is shown.
  bool localPortRowVisible() const;

  /// What the confirm button does: closes the dialog as accepted, unless a field cannot be used
  /// (a port out of range, a name or host too long for the broker, a name in use); then each refused field's
  /// reason shows under it, what was typed stays, and the dialog stays open. Editing a field
  /// takes its reason away. (An empty host closes it at once: that is a cancel.)
  void confirm();
  /// The reason shown under the name, host, port or listen-port field; empty when none.
  QString nameProblemShown() const;
  QString hostProblemShown() const;
  QString portProblemShown() const;
  QString localPortProblemShown() const;

  QLineEdit* nameField() const { return name_; }
  QLineEdit* hostField() const { return host_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* localPortField() const { return localPort_; }
  QComboBox* transportField() const { return transport_; }

 private:
  void updateLocalPortVisibility();
  void showProblem(QLabel* label, const std::optional<std::string>& problem);

  QFormLayout* form_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* localPort_ = nullptr;
  QComboBox* transport_ = nullptr;
  QLabel* nameProblem_ = nullptr;
  QLabel* hostProblem_ = nullptr;
  QLabel* portProblem_ = nullptr;
  QLabel* localPortProblem_ = nullptr;
  std::vector<std::string> namesInUse_;
};

}  // namespace PellixApp
