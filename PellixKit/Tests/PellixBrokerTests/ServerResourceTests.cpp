// The server when memory, address space or threads run out: one client is dropped, never the
// broker; connections that end give their threads back at once; the server serves again as soon
// as resources return. The resource limits are set in a child process (this test program run
// again for one test), so that they never touch the other tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Concurrency/MemoryReserve.h"
#include "PellixBroker/PellixConnection.h"
#include "PellixProtocol/Framing.h"
#include "ServedClients.h"
#include "ServerHarness.h"
#include "TestSupport/AddressSpace.h"
#include "TestSupport/ToolProcess.h"

namespace PellixBroker::ServerTesting {
namespace {

constexpr const char* kChildVariable = "PELLIX_SERVER_RESOURCE_CHILD";

bool inChild() { return std::getenv(kChildVariable) != nullptr; }

using PellixTesting::AddressSpaceLimit;

/// Runs one ServerResourceChild test in a fresh process of this program and checks that it ran
/// and passed. Waits with a generous deadline only to turn a hang into a failure; a child that
/// hangs is killed with all it started.
void runInChild(const std::string& test) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  PellixTesting::ToolProcess child(exe, {"--gtest_filter=ServerResourceChild." + test},
                                   {{kChildVariable, "1"},
                                    // One malloc arena, and large blocks always mapped on their own:
                                    // every large allocation then needs new address space
                                    // (per-thread arenas reserve 64 MiB up front, which would hide it).
                                    {"MALLOC_ARENA_MAX", "1"},
                                    {"MALLOC_MMAP_THRESHOLD_", "32768"}},
                                   exe);
  const auto status = child.wait(std::chrono::seconds(120));
  const auto output = [&] { return child.out() + child.err(); };
  ASSERT_TRUE(status.has_value()) << "the child hung:\n" << output();
  // Its status is 128 + the signal's number for a signal, as a shell tells it.
  EXPECT_LT(*status, 128) << "the child was ended by signal " << *status - 128 << ":\n" << output();
  EXPECT_EQ(*status, 0) << "the child did not pass:\n" << output();
  EXPECT_NE(child.out().find("[  PASSED  ] 1 test."), std::string::npos) << output();
}

// A 16 MiB frame (an ok padded to the largest length a frame may have).
std::vector<std::uint8_t> largestFrame() {
  const std::uint32_t length = PellixProtocol::PellixFrameDecoder::maxFrameLength;
  std::vector<std::uint8_t> framed(PellixProtocol::PellixFraming::headerLength + length, 0);
  framed[0] = static_cast<std::uint8_t>(length >> 24);
  framed[4] = 0x86;
  return framed;
}

}  // namespace

// --- In the child process ------------------------------------------------------------------------

TEST(ServerResourceChild, AReaderOutOfMemoryDropsOnlyItsClient) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of ServerResources";
  ServerHarness harness;
  auto keeper = harness.client("keeper");
  ASSERT_TRUE(ServerHarness::openAndStart(*keeper, vcan0));
  // Clients that came and went leave thread stacks for reuse: a new client's threads then start
  // without new address space, and its reader is the first to run out.
  for (int i = 0; i < 3; ++i) {
    harness.client("passing " + std::to_string(i))->close();
    ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 1; }));
  }
  const auto large = largestFrame();
  {
    // Room for small allocations, not for a read buffer or a large frame.
    AddressSpaceLimit limit(16u * 1024u);
    ASSERT_TRUE(limit.applied());
    RawClient doomed(harness.path());
    (void)doomed.sendRaw(large);
    EXPECT_TRUE(doomed.waitForClose(std::chrono::seconds(30)));
  }
  // The broker lives on: its socket file is there, the other client is served, a new one too.
  EXPECT_TRUE(std::filesystem::exists(harness.path()));
  auto after = harness.client("after");
  ASSERT_TRUE(ServerHarness::openAndStart(*after, vcan0));
  ASSERT_TRUE(after->send(PellixMessage::Send{frame(0x321), {}}));
  EXPECT_TRUE(keeper->readUntil([](const PellixMessage& m) { return m.is<PellixMessage::Event>(); }).has_value());
}

TEST(ServerResourceChild, AClientWhoseThreadsCannotStartIsClosedAndTheNextIsServed) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of ServerResources";
  ServerHarness harness;
  auto keeper = harness.client("keeper");
  const std::size_t socketsBefore = openSockets().size();
  {
    // Less than one thread stack.
    AddressSpaceLimit limit(PellixConnection::threadStackBytes / 2);
    ASSERT_TRUE(limit.applied());
    RawClient refused(harness.path());
    refused.hello(0x0208, "refused");
    EXPECT_TRUE(refused.waitForClose(std::chrono::seconds(30)));
  }
  // The server's end of the refused client is closed, not merely shut down.
  EXPECT_TRUE(eventually([&] { return openSockets().size() == socketsBefore; })) << "the accepted socket was kept open";
  // Resources are back: the next client is served at once.
  auto after = harness.client("after");
  EXPECT_TRUE(ServerHarness::openAndStart(*after, vcan0));
  EXPECT_TRUE(ServerHarness::openAndStart(*keeper, vcan0));
}

TEST(ServerResourceChild, ChurnAFloodAndAClientThatNeverReadsOutOfMemoryLeaveTheBrokerServing) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of ServerResources";
  ServerHarness harness;
  auto silent = harness.client("never reads", 0x0208, 4096);
  ASSERT_TRUE(ServerHarness::openAndStart(*silent, vcan0));
  auto flooder = harness.client("flooder");
  ASSERT_TRUE(ServerHarness::openAndStart(*flooder, vcan0));
  // Stacks of clients that came and went are there for reuse: new clients' threads start
  // without new address space, and run out of memory only once they serve.
  for (int i = 0; i < 4; ++i) {
    harness.client("passing " + std::to_string(i))->close();
    ASSERT_TRUE(eventually([&] { return harness.server->connectionCount() == 2; }));
  }
  std::vector<std::uint8_t> flood;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    PellixProtocol::PellixFraming::appendFrame(PellixMessage::Send{frame(0x100 + (i & 0x3FF)), {}}, flood);
  }
  const auto hello = PellixProtocol::PellixFraming::frame(PellixMessage::Hello{0x0208, "churn"});
  const auto open = PellixProtocol::PellixFraming::frame(PellixMessage::OpenChannel{vcan0, false});
  for (const std::size_t headroom : {256u * 1024u, 1024u * 1024u, 4u * 1024u * 1024u}) {
    // Whatever this thread cannot do without memory is skipped: only the broker is under test.
    AddressSpaceLimit limit(headroom);
    ASSERT_TRUE(limit.applied());
    for (int round = 0; round < 40; ++round) {
      try {
        (void)flooder->sendRaw(flood);
        RawClient churn(harness.path());
        (void)churn.sendRaw(hello);
        (void)churn.sendRaw(open);
        (void)churn.sendRaw(std::span(flood).first(flood.size() / 8));
      } catch (...) {
      }
    }
  }
  // Memory is back, and so is the broker: the socket is there, and new clients are served.
  EXPECT_TRUE(std::filesystem::exists(harness.path()));
  auto listener = harness.client("listener");
  ASSERT_TRUE(ServerHarness::openAndStart(*listener, vcan0));
  auto sender = harness.client("sender");
  ASSERT_TRUE(ServerHarness::openAndStart(*sender, vcan0));
  ASSERT_TRUE(sender->send(PellixMessage::Send{frame(0x321), {}}));
  EXPECT_TRUE(listener->readUntil([](const PellixMessage& m) { return m.is<PellixMessage::Event>(); }).has_value());
}

TEST(ServerResourceChild, WhileTheMemoryReserveCannotBeHadBackNewWorkIsRefused) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of ServerResources";
  ASSERT_TRUE(Concurrency::MemoryReserve::install());
  ServerHarness harness;
  auto keeper = harness.client("keeper");
  ASSERT_TRUE(ServerHarness::openAndStart(*keeper, vcan0));
  {
    // An allocation found no memory and took the reserve (as operator new calls the handler),
    // and the room it gave back is gone again.
    std::get_new_handler()();
    ASSERT_FALSE(Concurrency::MemoryReserve::isHeld());
    AddressSpaceLimit limit(1024u * 1024u);
    ASSERT_TRUE(limit.applied());
    // A new client is refused; a client's next request is too, and the client with it.
    RawClient refused(harness.path());
    refused.hello(0x0208, "refused");
    EXPECT_TRUE(refused.waitForClose(std::chrono::seconds(30)));
    (void)keeper->send(PellixMessage::ListBusStatus{});
    EXPECT_TRUE(keeper->waitForClose(std::chrono::seconds(30)));
  }
  // Room is back: the next client takes the reserve back and is served.
  auto after = harness.client("after");
  EXPECT_TRUE(ServerHarness::openAndStart(*after, vcan0));
  EXPECT_TRUE(Concurrency::MemoryReserve::isHeld());
}

TEST(ServerResourceChild, AClientThatAddsBusesUntilRefusedLeavesNewClientsServed) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of ServerResources";
  ASSERT_TRUE(Concurrency::MemoryReserve::install());
  ServerHarness harness;
  // Far less than the buses a client could ask for (each add carries a name of 64 KiB), far
  // more than the lists of buses may take.
  AddressSpaceLimit limit(96u * 1024u * 1024u);
  ASSERT_TRUE(limit.applied());
  auto hostile = harness.client("hostile");
  int added = 0;
  std::optional<PellixMessage> refusal;
  for (; added < 3000 && !refusal; ++added) {
    const std::string tag = "-" + std::to_string(added);
    if (!hostile->send(PellixMessage::AddVirtualBus{std::string(0xFFFF - tag.size(), 'x') + tag})) break;
    auto answer = hostile->readUntil(
        [](const PellixMessage& m) { return m.is<PellixMessage::Ok>() || m.is<PellixMessage::Error>(); }, 30s);
    if (!answer) break;
    if (answer->is<PellixMessage::Error>()) refusal = answer;
  }
  EXPECT_TRUE(refusal) << "no refusal after " << added << " buses";
  if (refusal) {
    EXPECT_NE(refusal->get_if<PellixMessage::Error>()->error.description().find("too long to send to a client"),
              std::string::npos);
  }
  EXPECT_TRUE(Concurrency::MemoryReserve::isHeld());
  // Still under the limit: new clients are served.
  expectWellBehavedClientsServed(harness, "a client that added buses until refused");
  EXPECT_TRUE(Concurrency::MemoryReserve::isHeld());
}

// --- In this process -----------------------------------------------------------------------------

TEST(ServerResources, AClientThatAddsBusesUntilRefusedLeavesNewClientsServed) {
  if (inChild()) GTEST_SKIP();
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  runInChild("AClientThatAddsBusesUntilRefusedLeavesNewClientsServed");
}


TEST(ServerResources, AReaderOutOfMemoryDropsOnlyItsClient) {
  if (inChild()) GTEST_SKIP();
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  runInChild("AReaderOutOfMemoryDropsOnlyItsClient");
}

TEST(ServerResources, AClientWhoseThreadsCannotStartIsClosedAndTheNextIsServed) {
  if (inChild()) GTEST_SKIP();
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  runInChild("AClientWhoseThreadsCannotStartIsClosedAndTheNextIsServed");
}

TEST(ServerResources, ChurnAFloodAndAClientThatNeverReadsOutOfMemoryLeaveTheBrokerServing) {
  if (inChild()) GTEST_SKIP();
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  runInChild("ChurnAFloodAndAClientThatNeverReadsOutOfMemoryLeaveTheBrokerServing");
}

TEST(ServerResources, WhileTheMemoryReserveCannotBeHadBackNewWorkIsRefused) {
  if (inChild()) GTEST_SKIP();
  if (!PellixTesting::addressSpaceLimitsWork) GTEST_SKIP() << "address-space limits do not work with the sanitizers' runtimes";
  runInChild("WhileTheMemoryReserveCannotBeHadBackNewWorkIsRefused");
}

TEST(ServerResources, ConnectionsThatEndAreReleasedWithoutWaitingForTheNextClient) {
  ServerHarness harness;
  std::vector<std::weak_ptr<PellixConnection>> connections;
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(harness.client("client " + std::to_string(i)));
    ASSERT_TRUE(ServerHarness::openAndStart(*clients.front(), vcan0));
    for (const auto& connection : harness.server->connections()) connections.emplace_back(connection);
    ASSERT_EQ(connections.size(), 8u);
  }
  // Nobody connects again: each connection is joined and released once its threads end.
  EXPECT_TRUE(eventually([&] {
    for (const auto& connection : connections)
      if (!connection.expired()) return false;
    return true;
  }));
  EXPECT_EQ(harness.server->connectionCount(), 0u);
}

}  // namespace PellixBroker::ServerTesting
