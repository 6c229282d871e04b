// The bus table when memory runs out while a bus is added: each allocation the addition makes
// fails in turn, with no new-handler to find memory, as in a process without the broker's reserve.
// The addition then throws std::bad_alloc and leaves the table as it was, so the same bus can be
// added once memory is found again.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "BusTableChecks.h"
#include "FailingAllocation.h"
#include "PellixBroker/Broker.h"

namespace PellixBroker::BusTableTesting {
namespace {

TEST(BusTableAllocationFailure, AnAdditionThatRunsOutOfMemoryLeavesTheTableAsItWas) {
  ASSERT_EQ(std::get_new_handler(), nullptr) << "a new-handler would find memory for the failed allocation";
  struct Addition {
    const char* what;
    BusKind kind;
    std::uint64_t handle;
    std::optional<PellixCannelloni::CannelloniConfig> connection;
  };
  const Addition additions[] = {
      {"a virtual bus", BusKind::virtualBus, Broker::virtualHandleBase + 1, std::nullopt},
      {"a remote bus", BusKind::remote, Broker::remoteHandleBase + 1,
       PellixCannelloni::CannelloniConfig{"10.0.0.7", 20000, PellixCannelloni::CannelloniTransport::tcp, 0}},
      {"an adapter", BusKind::physical, 0x1234, std::nullopt},
  };
  for (const auto& addition : additions) {
    SCOPED_TRACE(addition.what);
    // Names longer than a string keeps in place, so that copying one allocates too.
    const std::string name = std::string(40, 'n') + "-" + addition.what;
    for (std::uint64_t n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
      BusTable table;
      auto vcan0 = makeBus(BusKind::virtualBus, std::string(40, 'v'), Broker::virtualHandleBase);
      auto adapter = makeBus(BusKind::physical, std::string(40, 'p'), 0x1000);
      table.insert(vcan0);
      table.insert(adapter);
      auto bus = makeBus(addition.kind, name, addition.handle, addition.connection);
      bool refused = false;
      FailingAllocation::failNth(n);
      try {
        table.insert(bus);
      } catch (const std::bad_alloc&) {
        refused = true;
      }
      const bool reached = FailingAllocation::failed();
      FailingAllocation::failNth(0);
      if (!reached) {
        // The addition makes fewer allocations than n: each of them has failed once.
        EXPECT_FALSE(refused);
        expectInStep(table, {vcan0, adapter, bus});
        break;
      }
      EXPECT_TRUE(refused);
      EXPECT_FALSE(table.contains(addition.handle));
      EXPECT_FALSE(table.isNameTaken(name));
      expectInStep(table, {vcan0, adapter});
      table.insert(bus);
      expectInStep(table, {vcan0, adapter, bus});
    }
  }
}

}  // namespace
}  // namespace PellixBroker::BusTableTesting
