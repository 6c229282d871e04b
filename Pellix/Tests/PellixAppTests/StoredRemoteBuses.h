#pragma once
// What tests compare of the stored remote-bus list: the buses of its readable entries.

#include <vector>

#include "PellixApp/AppSettings.h"

namespace PellixAppTesting {

/// The remote buses of the stored entries that can be read, in stored order.
inline std::vector<PellixBroker::RemoteBusConfig> readableRemoteBuses(const PellixApp::AppSettings& settings) {
  std::vector<PellixBroker::RemoteBusConfig> buses;
  for (auto& entry : settings.storedRemoteBuses())
    if (!entry.unreadable) buses.push_back(std::move(entry.config));
  return buses;
}

}  // namespace PellixAppTesting
