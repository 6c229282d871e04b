/*
 * Exercises a client connection from handshake to close against a scripted broker on a real
 * socket. A connect sends a hello and waits for the answer, which supplies the session, the
 * broker's version and the transmitter number. After that, blocking requests are matched to
 * answers in the order they were sent, while messages nobody waits for go to callbacks on the
 * connection's read thread. The tests force timing with broker.waitUntil, promises and held-back
 * answers instead of fixed sleeps. Several also check that closing leaves no threads or
 * descriptors behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "FakeBroker.h"
#include "PellixClient/AppLauncher.h"
#include "PellixClient/PellixClientConnection.h"
#include "PellixClient/PellixSession.h"
#include "TestSupport/Threads.h"

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANException;
using PellixClient::PellixClientConnection;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;
using PellixTesting::TempDir;

namespace {

// Turns an expected connect failure into a value that can be compared. An unexpected success is
// recorded as a test failure, and the value returned after it only satisfies the return type.
CANError connectError(PellixClientConnection& connection, const std::string& path, bool autoLaunch = false) {
  try {
    connection.connect(path, autoLaunch);
  } catch (const CANException& e) {
    return e.error();
  }
  ADD_FAILURE() << "connect succeeded";
  return CANError::unsupportedPlatform();
}

// A broker that answers hello and nothing else.
FakeBroker::Handler helloOnly() {
  return [](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
  };
}

}  // namespace

TEST(PellixSession, DatesAndKnown) {
  PellixClient::PellixSession session{9, 1000.0};
  EXPECT_DOUBLE_EQ(session.date(1'500'000), 1001.5);
  EXPECT_TRUE(session.isKnown());
  EXPECT_FALSE(PellixClient::PellixSession{}.isKnown());
  EXPECT_EQ(PellixClient::PellixSession{}.start, PellixProtocol::distantPast);
}

TEST(PellixClientConnection, HandshakeStoresSessionVersionAndTransmitter) {
  FakeBroker broker(helloOnly());
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  // These values come from answerHello, which sends version 0x0208, session 42 starting at 1e9 s
  // and transmitter 7.
  EXPECT_EQ(connection->session(), (PellixClient::PellixSession{42, 1.0e9}));
  EXPECT_EQ(connection->brokerVersion(), (PellixProtocol::ProtocolVersion{2, 8}));
  EXPECT_EQ(connection->transmitterID(), 7u);
  // The copy has to stay alive in a local variable because get_if returns a pointer into it.
  const auto received = broker.received();
  const auto hello = received.at(0).get_if<PellixMessage::Hello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->version, 0x0208);
  EXPECT_EQ(hello->clientName, connection->clientName());
  EXPECT_FALSE(connection->clientName().empty());
  connection->closeAndWait();
}

// The high byte of the version is the major number and the low byte the minor, so 0x0109 is 1.9.
// Only the major number decides: 2.0 and 2.255 are accepted by a 2.8 client, while 1.9 and 3.0 are
// refused.
TEST(PellixClientConnection, CompatibleAndIncompatibleBrokerVersions) {
  struct Case {
    std::uint16_t version;
    bool accepted;
    const char* text;
  };
  const Case cases[] = {
      {0x0200, true, ""},
      {0x02FF, true, ""},
      {0x0109, false, "Pellix speaks protocol 1.9; this app speaks 2.8 — update the app or Pellix"},
      {0x0300, false, "Pellix speaks protocol 3.0; this app speaks 2.8 — update the app or Pellix"},
  };
  for (const auto& c : cases) {
    // The trace prints the version in decimal, so a failure in the 0x0109 case is labelled 265.
    SCOPED_TRACE(c.version);
    FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
      if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client, c.version);
    });
    auto connection = PellixClientConnection::make();
    if (c.accepted) {
      EXPECT_NO_THROW(connection->connect(broker.path(), false));
      EXPECT_FALSE(connection->isClosed());
    } else {
      // The error carries its text, so the comparison pins the full wording including both version
      // numbers.
      EXPECT_EQ(connectError(*connection, broker.path()), CANError::notSupported(c.text));
      EXPECT_TRUE(connection->isClosed());
      // The version is kept even though the handshake failed.
      EXPECT_EQ(connection->brokerVersion(), PellixProtocol::ProtocolVersion::fromWire(c.version));
    }
    connection->closeAndWait();
  }
}

// The first four bytes are the frame length, high byte first: 3 bytes follow, the tag and the two
// version bytes 2 and 5. The absent fields must become an unknown session and an empty transmitter
// instead of a decoding failure.
TEST(PellixClientConnection, HelloAckWithoutSessionOrTransmitterFields) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    // tag 128 and the version only: an older broker's answer.
    if (m.is<PellixMessage::Hello>()) client.sendRaw({0, 0, 0, 3, 128, 0x02, 0x05});
  });
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  EXPECT_EQ(connection->session(), PellixClient::PellixSession{});
  EXPECT_FALSE(connection->session().isKnown());
  EXPECT_EQ(connection->transmitterID(), std::nullopt);
  EXPECT_EQ(connection->brokerVersion(), (PellixProtocol::ProtocolVersion{2, 5}));
}

TEST(PellixClientConnection, BrokerThatNeverAnswersHelloTimesOut) {
  const auto threads = PellixTesting::threadCount();
  // Both baselines are taken before the broker exists, because its sockets belong to this process
  // and are counted too. The inner scope destroys broker and connection before the counts are
  // compared.
  const auto fds = PellixTesting::descriptorCount();
  {
    FakeBroker broker(nullptr);
    auto connection = PellixClientConnection::make();
    // Must be set before connect, which is the call that waits for the hello answer.
    connection->setHandshakeTimeout(300ms);
    EXPECT_EQ(connectError(*connection, broker.path()), CANError::timedOut());
    EXPECT_TRUE(connection->isClosed());
    // The connection object is still in scope, so the end the broker sees comes from the failed
    // connect itself and not from the destructor.
    EXPECT_TRUE(broker.waitForClientEnd());
  }
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::threadCount() == threads; }))
      << PellixTesting::threadCount() << " threads of the client library, " << threads << " before";
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::descriptorCount() == fds; }))
      << PellixTesting::descriptorCount() << " descriptors, " << fds << " before";
}

// An error sent in place of the hello answer reaches the caller unchanged, text included. A
// connection that ends without an answer is reported as disconnected, which keeps it apart from
// the timeout case.
TEST(PellixClientConnection, HelloRefusedOrConnectionEndedDuringHandshake) {
  {
    FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
      if (m.is<PellixMessage::Hello>()) client.send(PellixMessage::Error{CANError::protocolError("no")});
    });
    auto connection = PellixClientConnection::make();
    EXPECT_EQ(connectError(*connection, broker.path()), CANError::protocolError("no"));
  }
  {
    // The handler ignores the message type; the first message to arrive is the hello, so the
    // connection ends in the middle of the handshake.
    FakeBroker broker([](FakeClient& client, const PellixMessage&) { client.closeNow(); });
    auto connection = PellixClientConnection::make();
    EXPECT_EQ(connectError(*connection, broker.path()), CANError::disconnected());
  }
}

TEST(PellixClientConnection, SocketPathLimitsAndMissingBroker) {
  TempDir dir;
  // Exactly 103 bytes is attempted (and reaches the broker); 104 is refused without a connect.
  std::string path103 = dir.path() + "/";
  // Pads the name to the exact length: a directory prefix of 21 bytes gets 82 letters. The prefix
  // must not exceed 103 bytes, since the subtraction is unsigned.
  path103 += std::string(103 - path103.size(), 'a');
  ASSERT_EQ(path103.size(), 103u);
  {
    FakeBroker broker(helloOnly(), path103);
    auto connection = PellixClientConnection::make();
    EXPECT_NO_THROW(connection->connect(path103, false));
  }
  auto connection = PellixClientConnection::make();
  EXPECT_EQ(connectError(*connection, path103 + "b"), CANError::deviceNotFound());
  // The same object is used again after the refusal above. A closed connection would answer
  // disconnected, so getting deviceNotFound shows that the refused path did not close it.
  EXPECT_EQ(connectError(*connection, dir / "nobody.sock"), CANError::deviceNotFound());
}

TEST(PellixClientConnection, RequestsAreAnsweredInOrderAndUnclaimedMessagesAreRouted) {
  std::atomic<int> listCount{0};
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) {
      FakeBroker::answerHello(client);
      // Unclaimed: an ok and a list are dropped, an error reaches onError.
      client.send(PellixMessage::Ok{});
      client.send(PellixMessage::VirtualBusList{{"x"}});
      client.send(PellixMessage::Error{CANError::deviceInUse()});
    } else if (m.is<PellixMessage::ListBusStatus>()) {
      // Numbers the replies so that each one can be told apart by its row name.
      const int n = ++listCount;
      PellixProtocol::BusStatus row;
      row.name = "answer" + std::to_string(n);
      client.send(PellixMessage::BusStatusList{{row}});
    } else if (auto* add = m.get_if<PellixMessage::AddVirtualBus>()) {
      if (add->name == "taken")
        client.send(PellixMessage::Error{CANError::deviceInUse()});
      else
        client.send(PellixMessage::Ok{});
    }
  });
  auto connection = PellixClientConnection::make();
  std::promise<CANError> unclaimed;
  // Set before connect because the broker sends the unclaimed error straight after its hello
  // answer. The promise accepts one value only, so the script sends exactly one such error.
  connection->setOnError([&](const CANError& e) { unclaimed.set_value(e); });
  connection->connect(broker.path(), false);
  // Waiting here also orders the rest of the test. Messages arrive in sequence, so once the error
  // is delivered the stray ok and list before it have been handled and cannot be taken for answers
  // to the requests below.
  EXPECT_EQ(unclaimed.get_future().get(), CANError::deviceInUse());

  auto first = std::async(std::launch::async, [&] { return connection->listBusStatus(); });
  auto second = std::async(std::launch::async, [&] { return connection->listBusStatus(); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Either thread may send first, so the test cannot say who gets answer1 and who gets answer2,
  // only that they did not receive the same reply.
  EXPECT_NE(a[0].name, b[0].name);
  EXPECT_TRUE(connection->command(PellixMessage::AddVirtualBus{"fresh"}));
  EXPECT_FALSE(connection->command(PellixMessage::AddVirtualBus{"taken"}));
  // A refusal is an answer, so the outcome is false and not nullopt.
  EXPECT_EQ(connection->commandOutcome(PellixMessage::AddVirtualBus{"taken"}), false);
}

TEST(PellixClientConnection, TwoOutstandingRequestsOfOneKindGetTheirAnswersInOrder) {
  // The broker holds the first answer back until the second request has arrived.
  FakeBroker* brokerPtr = nullptr;
  // The handler needs the broker's own record, but the broker is still being constructed when the
  // lambda is made. It therefore goes through a pointer that is filled in before any client
  // connects.
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::ListVirtualBuses>()) {
      const auto count = [](const auto& all) {
        int n = 0;
        for (const auto& x : all) n += x.template is<PellixMessage::ListVirtualBuses>();
        return n;
      };
      // The broker stores a message before calling the handler and does not hold its lock during
      // the call, so received() can be used here and already includes the current request. The
      // first request counts 1 and gets nothing; the second counts 2 and releases both answers.
      if (count(brokerPtr->received()) == 2) {
        client.send(PellixMessage::VirtualBusList{{"first"}});
        client.send(PellixMessage::VirtualBusList{{"second"}});
      }
    }
  });
  brokerPtr = &broker;
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  auto first = std::async(std::launch::async, [&] { return connection->listVirtualBuses(); });
  // Fixes the order of the two requests: the second is sent only after the first has reached the
  // broker. Without this wait, either caller could rightly receive the answer named first.
  ASSERT_TRUE(broker.waitUntil([](const auto& all) {
    for (const auto& m : all)
      if (m.template is<PellixMessage::ListVirtualBuses>()) return true;
    return false;
  }));
  const auto second = connection->listVirtualBuses();
  EXPECT_EQ(first.get(), std::vector<std::string>{"first"});
  EXPECT_EQ(second, std::vector<std::string>{"second"});
}

// No statistics request is ever answered. The broker closes on the third one, when all three
// callers are waiting, and each must be released with an empty result.
TEST(PellixClientConnection, BrokerLostMidRequestAnswersEveryWaiterAsFailure) {
  std::atomic<int> stats{0};
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::RequestStatistics>() && ++stats == 3) client.closeNow();
  });
  auto connection = PellixClientConnection::make();
  std::atomic<bool> closed{false};
  connection->setOnClose([&] { closed = true; });
  connection->connect(broker.path(), false);
  std::vector<std::future<std::optional<CANCore::CANChannelStats>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(std::async(std::launch::async, [&] { return connection->statistics(); }));
  for (auto& w : waiting) EXPECT_EQ(w.get(), std::nullopt);
  // The waiters are answered first, the close callback runs after them.
  EXPECT_TRUE(PellixTesting::eventually([&] { return closed.load(); }));
  // Later requests are answered at once with the end-of-connection values.
  EXPECT_FALSE(connection->command(PellixMessage::AddVirtualBus{"a"}));
  // After the end of the connection, command gives false while its outcome form gives nullopt, so
  // callers can tell a lost broker from a refusal.
  EXPECT_EQ(connection->commandOutcome(PellixMessage::AddVirtualBus{"a"}), std::nullopt);
  EXPECT_EQ(connection->listBusStatusOutcome(), std::nullopt);
  EXPECT_TRUE(connection->listRemoteBuses().empty());
  // startChannel has no return value to carry a failure, so it throws.
  try {
    connection->startChannel(1, false);
    ADD_FAILURE() << "startChannel succeeded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::disconnected());
  }
}

// Has two different kinds of request outstanding when the connection ends, a command and a list,
// to show that the loss reaches both.
TEST(PellixClientConnection, BrokerLostWhileCommandAndListWait) {
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::ListBusHealth>()) client.closeNow();
  });
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  auto command = std::async(std::launch::async,
                            [&] { return connection->commandOutcome(PellixMessage::RemoveVirtualBus{"x"}); });
  // Two messages are the hello and the command. Only then is the list request sent, which makes
  // the broker close while the command still waits.
  ASSERT_TRUE(broker.waitUntil([](const auto& all) { return all.size() >= 2; }));
  EXPECT_EQ(connection->listBusHealthOutcome(), std::nullopt);
  EXPECT_EQ(command.get(), std::nullopt);
}

// The broker decides on Start by the handle of the OpenChannel before it, so the result depends on
// the client sending the open first. Handle 1 is accepted and handle 2 refused.
TEST(PellixClientConnection, StartChannelSucceedsOnOkAndFailsWithTheBrokersRefusal) {
  std::atomic<std::uint64_t> opened{0};
  FakeBroker broker([&](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (auto* open = m.get_if<PellixMessage::OpenChannel>()) {
      opened = open->handle;
      // This message arrives ahead of the ok and must not be mistaken for the answer to the start.
      if (open->handle == 1) client.send(PellixMessage::BusMode{1, CANCore::CANMode::normal, {}, {}});
    }
    if (m.is<PellixMessage::Start>()) {
      if (opened == 1)
        client.send(PellixMessage::Ok{});
      else
        client.send(PellixMessage::Error{CANError::deviceNotFound()});
    }
  });
  {
    auto connection = PellixClientConnection::make();
    connection->connect(broker.path(), false);
    EXPECT_NO_THROW(connection->startChannel(1, true));
    connection->closeAndWait();
  }
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  try {
    connection->startChannel(2, false);
    ADD_FAILURE() << "startChannel succeeded";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceNotFound());
  }
  const auto all = broker.received();
  // Takes the echo flag from the open of handle 1 only. The open of handle 2 was sent with false
  // and would otherwise overwrite it.
  bool sawOpen = false;
  for (const auto& m : all)
    if (auto* open = m.get_if<PellixMessage::OpenChannel>(); open && open->handle == 1) sawOpen = open->echoesOwnSends;
  EXPECT_TRUE(sawOpen);
}

// Without a connection there is nobody to wait for, so each request returns its own failure value:
// false, an empty list or an empty optional. startChannel throws, and send drops the message
// silently.
TEST(PellixClientConnection, RequestsOnAnUnconnectedConnectionAnswerAtOnce) {
  auto connection = PellixClientConnection::make();
  EXPECT_FALSE(connection->command(PellixMessage::AddVirtualBus{"a"}));
  EXPECT_TRUE(connection->listVirtualBuses().empty());
  EXPECT_TRUE(connection->listBusHealth().empty());
  EXPECT_EQ(connection->statistics(), std::nullopt);
  EXPECT_THROW(connection->startChannel(1, false), CANException);
  connection->send(PellixMessage::WatchDevices{});  // dropped
  connection->close();
  // Closing twice is allowed, also on a connection that was never opened.
  connection->close();
  EXPECT_TRUE(connection->isClosed());
}

TEST(PellixClientConnection, ConnectAfterCloseAndASecondConnectAreRefused) {
  FakeBroker broker(helloOnly());
  auto connection = PellixClientConnection::make();
  connection->close();
  // Close is final: a broker is listening at this path, yet the connect is refused.
  EXPECT_EQ(connectError(*connection, broker.path()), CANError::disconnected());

  // A second connect on a connected connection is refused without touching the first.
  auto second = PellixClientConnection::make();
  second->connect(broker.path(), false);
  try {
    second->connect(broker.path(), false);
    ADD_FAILURE() << "second connect succeeded";
  } catch (const CANException& e) {
    // Compares the kind alone, so the wording of the message is not fixed by this test.
    EXPECT_EQ(e.error().kind, CANError::Kind::notSupported);
  }
  EXPECT_TRUE(second->isConnected());
}

TEST(PellixClientConnection, CloseDuringTheHandshakeEndsConnect) {
  FakeBroker broker(nullptr);  // never answers hello
  auto connection = PellixClientConnection::make();
  auto connecting = std::async(std::launch::async, [&] { return connectError(*connection, broker.path()); });
  // The hello at the broker proves that connect has passed the socket stage and is waiting for the
  // answer when close is called.
  ASSERT_TRUE(broker.waitUntil([](const auto& all) { return !all.empty(); }));
  connection->close();
  // The caller gets disconnected, not timedOut, which shows that close ended the wait and the
  // handshake limit did not.
  EXPECT_EQ(connecting.get(), CANError::disconnected());
  EXPECT_TRUE(connection->isClosed());
}

// Callbacks run on the read thread, and that same thread has to read the answer to a blocking
// request. Waiting there could never end, so the library throws std::logic_error instead.
TEST(PellixClientConnection, BlockingRequestFromACallbackThrowsInsteadOfDeadlocking) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>()) client.send(PellixMessage::DeviceEvent{CANCore::CANDeviceEvent::connected({})});
  });
  auto connection = PellixClientConnection::make();
  std::promise<std::string> outcome;
  connection->setOnDeviceEvent([&](const CANCore::CANDeviceEvent&) {
    try {
      connection->listVirtualBuses();
      outcome.set_value("returned");
    } catch (const std::logic_error&) {
      outcome.set_value("threw");
    }
  });
  connection->connect(broker.path(), false);
  connection->send(PellixMessage::WatchDevices{});
  // The future may be fetched after the callback has already run, because the promise keeps its
  // value.
  auto future = outcome.get_future();
  // The bounded wait turns a deadlock in the callback into a failed assertion instead of blocking
  // in get.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), "threw");
  // The callback refers to outcome, which is destroyed before connection, so the connection is
  // closed while outcome still exists.
  connection->closeAndWait();
}

TEST(PellixClientConnection, CallbacksRunOnTheReadThreadAndMaySetOtherCallbacks) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>()) {
      client.send(PellixMessage::DeviceEvent{CANCore::CANDeviceEvent::connected({})});
      client.send(PellixMessage::Transmitter{{3, "other", 12}});
    }
  });
  auto connection = PellixClientConnection::make();
  std::promise<bool> onReadThread;
  std::promise<PellixProtocol::PellixTransmitter> transmitter;
  connection->setOnDeviceEvent([&](const CANCore::CANDeviceEvent&) {
    onReadThread.set_value(connection->onReadThread());
    // Installs a callback from inside another one. The broker sends the device event before the
    // transmitter message, so the new callback must already be in effect for the very next
    // message.
    connection->setOnTransmitter([&](const PellixProtocol::PellixTransmitter& t) { transmitter.set_value(t); });
  });
  connection->connect(broker.path(), false);
  connection->send(PellixMessage::WatchDevices{});
  EXPECT_TRUE(onReadThread.get_future().get());
  EXPECT_EQ(transmitter.get_future().get(), (PellixProtocol::PellixTransmitter{3, "other", 12}));
}

TEST(PellixClientConnection, CloseWhileAnotherThreadWritesLeavesNothingBehind) {
  const auto threads = PellixTesting::threadCount();
  const auto fds = PellixTesting::descriptorCount();
  {
    FakeBroker broker(helloOnly());
    auto connection = PellixClientConnection::make();
    connection->connect(broker.path(), false);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread writer([&] {
      // Large enough to keep the socket busy, yet still encodable; a name of 70000 characters is
      // refused in a later test.
      PellixMessage big = PellixMessage::AddVirtualBus{std::string(60000, 'n')};
      while (!stop) {
        connection->send(big);
        ++sent;
      }
    });
    // The writer is under way (and keeps writing) when the close comes.
    ASSERT_TRUE(PellixTesting::eventually([&] { return sent.load() >= 2; }));
    // The writer is stopped only after this returns, so the close has to cope with sends before,
    // during and after it. Those late sends must not throw, since an exception leaving the writer
    // thread would terminate the process.
    connection->closeAndWait();
    stop = true;
    // The thread uses connection, stop and sent by reference and must end before they go out of
    // scope.
    writer.join();
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(broker.waitForClientEnd());
  }
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::threadCount() == threads; }))
      << PellixTesting::threadCount() << " threads of the client library, " << threads << " before";
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::descriptorCount() == fds; }))
      << PellixTesting::descriptorCount() << " descriptors, " << fds << " before";
}

TEST(PellixClientConnection, SendingDoesNotWakeTheReadThread) {
  // The read thread waits for input only: each time the broker takes in a message the client
  // sent, the room that frees up on the socket must not wake it.
  FakeBroker broker(helloOnly());
  // Connections from elsewhere in the process may have threads of the same name, so the new read
  // thread is found by comparing the sets before and after connect.
  const auto readersBefore = PellixTesting::threadsNamed("pellix.client");
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  std::vector<std::string> added;
  for (const auto& thread : PellixTesting::threadsNamed("pellix.client")) {
    if (!readersBefore.contains(thread)) added.push_back(thread);
  }
  ASSERT_EQ(added.size(), 1u);

  constexpr std::size_t kSends = 200;
  // The record already holds the hello, so the loop counts from this number and not from zero.
  const std::size_t before = broker.received().size();
  // A thread makes a voluntary switch each time it goes to sleep, so the growth of this counter
  // shows how often the read thread woke and slept again.
  const long sleepsBefore = PellixTesting::voluntarySwitches(added.front());
  for (std::size_t i = 1; i <= kSends; ++i) {
    // One message at a time, each read by the broker on its own.
    connection->send(PellixMessage::Send{CANCore::CANFrame(0x100), {}});
    ASSERT_TRUE(broker.waitUntil([&](const auto& received) { return received.size() == before + i; }));
  }
  const long sleeps = PellixTesting::voluntarySwitches(added.front()) - sleepsBefore;
  // One wake per message would give about 200 switches. The limit of 50 leaves room for a few
  // unrelated ones and still fails clearly in that case.
  EXPECT_LT(sleeps, static_cast<long>(kSends / 4))
      << "the read thread woke " << sleeps << " times for " << kSends << " messages the broker read";
  connection->closeAndWait();
}

TEST(PellixClientConnection, UnencodableMessageIsRefusedBeforeAnythingIsSent) {
  FakeBroker broker(helloOnly());
  auto connection = PellixClientConnection::make();
  connection->connect(broker.path(), false);
  EXPECT_THROW(connection->send(PellixMessage::AddVirtualBus{std::string(70000, 'n')}), CANException);
  // The same refusal comes back as false here, because command reports failure through its result
  // where send throws.
  EXPECT_FALSE(connection->command(PellixMessage::AddVirtualBus{std::string(70000, 'n')}));
  // The connection survives both refusals, so one message that cannot be encoded costs the caller
  // nothing but that message.
  EXPECT_TRUE(connection->isConnected());
}
