#pragma once
// The dialog in which the user adds a remote (cannelloni) bus or changes one.

#include <optional>
#include <string>

#include <QDialog>

#include "PellixProtocol/Payloads.h"

class QComboBox;
class QFormLayout;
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

  friend bool operator==(const RemoteBusFields&, const RemoteBusFields&) = default;
};

class RemoteBusDialog : public QDialog {
  Q_OBJECT
 public:
  explicit RemoteBusDialog(const std::optional<PellixProtocol::RemoteBusSummary>& editing, QWidget* parent = nullptr);

  /// Runs the dialog modally: the entered settings, or nothing when the user cancels or leaves
  /// the host empty.
  static std::optional<PellixProtocol::RemoteBusSummary> present(
      const std::optional<PellixProtocol::RemoteBusSummary>& editing, QWidget* parent = nullptr);

  /// The fields as they stand.
  RemoteBusFields fields() const;
  /// Whether the listen-port row is shown.
  bool localPortRowVisible() const;

  QLineEdit* nameField() const { return name_; }
  QLineEdit* hostField() const { return host_; }
  QLineEdit* portField() const { return port_; }
  QLineEdit* localPortField() const { return localPort_; }
  QComboBox* transportField() const { return transport_; }

 private:
  void updateLocalPortVisibility();

  QFormLayout* form_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLineEdit* localPort_ = nullptr;
  QComboBox* transport_ = nullptr;
};

}  // namespace PellixApp
