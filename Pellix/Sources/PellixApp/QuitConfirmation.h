#pragma once
// The question asked before the application quits while client programs use its buses.

#include <optional>
#include <string>
#include <vector>

#include "PellixBroker/Broker.h"

class QWidget;

namespace PellixApp {

class QuitConfirmation {
 public:
  /// A confirmation for the buses that have at least one subscriber (in the given order), or
  /// nothing when no bus has one: then the application quits without asking.
  static std::optional<QuitConfirmation> make(const std::vector<PellixBroker::Broker::BusInfo>& buses);

  /// One line per named program ("Logger — cnbl0014, vcan0 (live)"), sorted by name, then one
  /// line per bus with programs that sent no name ("2 unnamed apps — vcan0").
  std::vector<std::string> appLines() const;
  /// The heading, an empty line and the app lines, joined with line feeds.
  std::string informativeText() const;
  /// Asks the user (modal); true when the user chose to quit.
  bool confirm(QWidget* parent = nullptr) const;

  const std::vector<PellixBroker::Broker::BusInfo>& buses() const noexcept { return buses_; }

 private:
  explicit QuitConfirmation(std::vector<PellixBroker::Broker::BusInfo> buses) : buses_(std::move(buses)) {}
  std::vector<PellixBroker::Broker::BusInfo> buses_;
};

}  // namespace PellixApp
