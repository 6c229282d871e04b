#pragma once
// What a well-behaved client does with the broker, for tests that first let another client do its
// worst: list every list, watch devices, and dump and send on vcan0.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ServerHarness.h"

namespace PellixBroker::ServerTesting {

/// Lists, watches, dumps and sends on vcan0 as well-behaved clients named after `name`; every step
/// must be answered. `everyList`: also the status and health lists and the watch burst (a test
/// whose adapters alone make those too long for anyone leaves them out).
inline void expectWellBehavedClientsServed(ServerHarness& harness, const std::string& name, bool everyList = true) {
  SCOPED_TRACE("a well-behaved client after " + name);
  auto lister = harness.client(name + " lists");
  ASSERT_TRUE(lister->send(PellixMessage::ListVirtualBuses{}));
  auto virtualBuses = lister->readCase<PellixMessage::VirtualBusList>(10s);
  ASSERT_TRUE(virtualBuses) << "listVirtualBuses went unanswered";
  EXPECT_NE(std::find(virtualBuses->names.begin(), virtualBuses->names.end(), "vcan0"), virtualBuses->names.end());
  ASSERT_TRUE(lister->send(PellixMessage::ListRemoteBuses{}));
  EXPECT_TRUE(lister->readCase<PellixMessage::RemoteBusList>(10s)) << "listRemoteBuses went unanswered";
  if (everyList) {
    ASSERT_TRUE(lister->send(PellixMessage::ListBusStatus{}));
    EXPECT_TRUE(lister->readCase<PellixMessage::BusStatusList>(10s)) << "listBusStatus went unanswered";
    ASSERT_TRUE(lister->send(PellixMessage::ListBusHealth{}));
    EXPECT_TRUE(lister->readCase<PellixMessage::BusHealthList>(10s)) << "listBusHealth went unanswered";
    ASSERT_TRUE(lister->send(PellixMessage::WatchDevices{}));
    const auto vcan0Arrived = lister->readUntil(
        [](const PellixMessage& m) {
          const auto* event = m.get_if<PellixMessage::DeviceEvent>();
          return event && event->event.device.name == "vcan0";
        },
        10s);
    EXPECT_TRUE(vcan0Arrived) << "the watch burst did not reach vcan0";
  }
  EXPECT_FALSE(lister->closed()) << "the lister was disconnected";

  auto dump = harness.client(name + " dumps");
  ASSERT_TRUE(ServerHarness::openAndStart(*dump, vcan0));
  auto sender = harness.client(name + " sends");
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
  ASSERT_TRUE(sender->send(PellixMessage::Send{frame(0x2A5), {}}));
  const auto heard = dump->readUntil(
      [](const PellixMessage& m) {
        const auto* event = m.get_if<PellixMessage::Event>();
        const auto* sent = event ? std::get_if<CANCore::CANFrame>(&event->event) : nullptr;
        return sent && sent->id == 0x2A5;
      },
      10s);
  EXPECT_TRUE(heard) << "the frame sent on vcan0 was not dumped";
}

}  // namespace PellixBroker::ServerTesting
