#pragma once
// Bus records as the broker's snapshot gives them, for the tests of the menu and its rows.

#include <cstdint>
#include <string>

#include "PellixBroker/Broker.h"

namespace PellixAppTesting {

/// An adapter's record with nothing but its handle and name.
inline PellixBroker::Broker::BusInfo bus(std::uint64_t handle, std::string name) {
  PellixBroker::Broker::BusInfo info;
  info.handle = handle;
  info.name = std::move(name);
  return info;
}

/// The record of the virtual bus with the given index.
inline PellixBroker::Broker::BusInfo virtualBus(std::uint64_t index = 0, std::string name = "vcan0") {
  auto info = bus(PellixBroker::Broker::virtualHandleBase + index, std::move(name));
  info.isVirtual = true;
  info.bitrateIsConfigurable = false;
  return info;
}

}  // namespace PellixAppTesting
