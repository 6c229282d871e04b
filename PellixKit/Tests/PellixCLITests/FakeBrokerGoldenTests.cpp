// The real pellixctl against a scripted broker, for answers a real broker does not give on
// demand: health summaries, and a broker that goes away in the middle of a request.

#include <gtest/gtest.h>

#include "CLITestSupport.h"
#include "FakeBroker.h"
#include "TestSupport/ToolProcess.h"

using namespace std::chrono_literals;
using CANCore::CANDeviceEvent;
using PellixProtocol::PellixMessage;
using PellixTesting::FakeBroker;
using PellixTesting::FakeClient;
using PellixTesting::TempDir;
using PellixTesting::ToolResult;

namespace {

using CLITesting::tool;
using CLITesting::failure;

// Sets the three fields these tests rely on and leaves the rest at their defaults. The handle
// tells devices apart: two announcements with the same handle count as one device.
CANCore::CANDeviceInfo device(const std::string& name, const std::string& model, std::uint64_t handle) {
  CANCore::CANDeviceInfo info;
  info.name = name;
  info.model = model;
  info.handle = handle;
  return info;
}

// The first member is 0 in each entry, so entries differ by name, severity and summary alone, and
// the listing has to match them to devices by name.
PellixProtocol::BusHealthEntry health(const std::string& name, PellixProtocol::BusHealth::Severity severity,
                                      std::optional<std::string> summary) {
  return {0, name, {severity, std::move(summary)}};
}

// Runs the tool as a separate process against the given broker. The XDG and home directories all
// point at an empty folder, so no desktop entry or personal setting can take part; the folder
// lives until the tool has finished.
ToolResult run(const FakeBroker& broker, const std::vector<std::string>& args) {
  TempDir dir;
  return PellixTesting::runTool(tool, args,
                                {{"PELLIX_SOCKET", broker.path()},
                                 {"XDG_RUNTIME_DIR", dir.path()},
                                 {"XDG_DATA_HOME", dir.path()},
                                 {"XDG_DATA_DIRS", dir.path()},
                                 {"HOME", dir.path()}});
}

}  // namespace

TEST(FakeBrokerGolden, ListShowsModelsAndHealthSummaries) {
  using S = PellixProtocol::BusHealth::Severity;
  // The handler is called with the messages a client sends and plays the broker's side. A request
  // it has no branch for gets no answer, so a command that starts sending a new kind of request
  // needs a branch here.
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>()) {
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("vcan0", "Virtual Bus", 1))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("cnbl0014", "CANable 2.0", 2))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("cnbl0014", "CANable 2.0", 2))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("gone", "Virtual Bus", 3))});
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::disconnected(device("gone", "Virtual Bus", 3))});
      // The escape byte would start a terminal sequence, and the tab would look like a column
      // separator in the listing. Both have to come out as "?", giving evil?[2J and m?x.
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("evil\x1b[2J", "m\tx", 4))});
    }
    // Two entries carry the name cnbl0014, and the first one supplies the summary column. The
    // vcan0 entry has a severity but no text, so its row ends after the model.
    if (m.is<PellixMessage::ListBusHealth>())
      client.send(PellixMessage::BusHealthList{{
          health("vcan0", S::warning, std::nullopt),  // no summary: nothing shown, whatever the severity
          health("cnbl0014", S::error, "no other node acknowledges"),
          health("cnbl0014", S::info, "second entry of one name"),
      }});
  });
  // Arrival order, repeated handles once; a bus that came and went is still listed (it was
  // announced); texts from the broker lose their control characters.
  EXPECT_EQ(run(broker, {"list"}), (ToolResult{"vcan0\tVirtual Bus\n"
                                               "cnbl0014\tCANable 2.0\tno other node acknowledges\n"
                                               "gone\tVirtual Bus\n"
                                               "evil?[2J\tm?x\n",
                                               "", 0}));
}

TEST(FakeBrokerGolden, BrokerLostMidRequestIsAFailure) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    // The hello is answered properly, so connecting succeeds and the loss falls in the request
    // that follows. Otherwise the commands would report a failure to connect instead.
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>()) client.closeNow();
    if (m.is<PellixMessage::ListVirtualBuses>() || m.is<PellixMessage::AddVirtualBus>() ||
        m.is<PellixMessage::RemoveVirtualBus>() || m.is<PellixMessage::ListRemoteBuses>() ||
        m.is<PellixMessage::AddRemoteBus>() || m.is<PellixMessage::RemoveRemoteBus>() ||
        m.is<PellixMessage::ListBusHealth>())
      client.closeNow();
  });
  const auto lost = failure("Device disconnected.");
  // Each run is a new process with a new connection, and the same broker object serves them one
  // after another.
  EXPECT_EQ(run(broker, {"vbus"}), lost);
  EXPECT_EQ(run(broker, {"vbus", "add", "x"}), lost);
  EXPECT_EQ(run(broker, {"vbus", "rm", "x"}), lost);
  EXPECT_EQ(run(broker, {"rbus", "ls"}), lost);
  EXPECT_EQ(run(broker, {"rbus", "add", "h:1"}), lost);
  EXPECT_EQ(run(broker, {"rbus", "rm", "x"}), lost);
  // list never fails: a broker that cannot be reached shows no bus.
  EXPECT_EQ(run(broker, {"list"}), (ToolResult{"(no devices or virtual buses)\n", "", 0}));
}

// Health is an addition to the listing: if it cannot be had, the row loses its summary column and
// the exit status stays 0.
TEST(FakeBrokerGolden, ListWithoutHealthStillListsEveryDevice) {
  // The health request ends the connection, or is answered by an error and then the end.
  for (const bool errorFirst : {false, true}) {
    FakeBroker broker([errorFirst](FakeClient& client, const PellixMessage& m) {
      if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
      if (m.is<PellixMessage::WatchDevices>())
        client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("vcan0", "Virtual Bus", 1))});
      // The device was announced before this request arrives, so the tool already knows vcan0 when
      // the connection ends.
      if (m.is<PellixMessage::ListBusHealth>()) {
        if (errorFirst)
          client.send(PellixMessage::Error{CANCore::CANError::notSupported("the broker could not send busHealthList")});
        client.closeNow();
      }
    });
    EXPECT_EQ(run(broker, {"list"}), (ToolResult{"vcan0\tVirtual Bus\n", "", 0})) << errorFirst;
  }
}

// Listing remote buses takes two requests, first the buses and then their status. The flag chooses
// which of them fails, and both failures have to reach the user with the broker's own text.
TEST(FakeBrokerGolden, RemoteBusListingShowsTheBrokersErrorText) {
  for (const bool onStatus : {false, true}) {
    FakeBroker broker([onStatus](FakeClient& client, const PellixMessage& m) {
      if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
      // When the status request is the one to fail, the bus request must still be answered with a
      // bus, which the else branch does.
      const bool failing = onStatus ? m.is<PellixMessage::ListBusStatus>() : m.is<PellixMessage::ListRemoteBuses>();
      if (failing) {
        const std::string what = onStatus ? "busStatusList" : "remoteBusList";
        client.send(PellixMessage::Error{CANCore::CANError::notSupported("the broker could not send " + what)});
        client.closeNow();
      } else if (m.is<PellixMessage::ListRemoteBuses>()) {
        PellixProtocol::RemoteBusSummary lab;
        lab.name = "lab";
        lab.host = "lab.local";
        client.send(PellixMessage::RemoteBusList{{lab}});
      }
    });
    // The connection ends right after the error, yet the error's text is reported and not "Device
    // disconnected.", so the first cause wins over the loss that follows it.
    EXPECT_EQ(run(broker, {"rbus", "ls"}),
              failure(onStatus ? "Not supported: the broker could not send busStatusList."
                               : "Not supported: the broker could not send remoteBusList."))
        << onStatus;
  }
}

// Plays a complete transmission up to its last step: hello, device announcement, open, start,
// send. The tool may report "sent" only after its frame has come back, so a connection that ends
// in between must count as a failure.
TEST(FakeBrokerGolden, SendWhoseConnectionEndsBeforeTheEchoFails) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>())
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("vcan0", "Virtual Bus", 1))});
    // The answer to an open repeats the handle from the request, which ties the mode to the bus
    // that was opened.
    if (auto* open = m.get_if<PellixMessage::OpenChannel>())
      client.send(PellixMessage::BusMode{open->handle, CANCore::CANMode::normal, std::nullopt, std::nullopt});
    if (m.is<PellixMessage::Start>()) client.send(PellixMessage::Ok{});
    if (m.is<PellixMessage::Send>()) client.closeNow();
  });
  EXPECT_EQ(run(broker, {"send", "vcan0", "123#01"}), failure("Device disconnected."));
}

TEST(FakeBrokerGolden, SendRefusedAndIncompatibleBroker) {
  FakeBroker refusing([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    if (m.is<PellixMessage::WatchDevices>())
      client.send(PellixMessage::DeviceEvent{CANDeviceEvent::connected(device("vcan0", "Virtual Bus", 1))});
    if (auto* open = m.get_if<PellixMessage::OpenChannel>())
      client.send(PellixMessage::BusMode{open->handle, CANCore::CANMode::listenOnly, std::nullopt, std::nullopt});
    if (m.is<PellixMessage::Start>()) client.send(PellixMessage::Ok{});
    if (m.is<PellixMessage::Send>()) {
      // Two errors follow one send. The first is the answer to it and the one to be printed; the
      // second must not replace it.
      client.send(PellixMessage::Error{CANCore::CANError::notSupported("bus is listen-only")});
      client.send(PellixMessage::Error{CANCore::CANError::deviceNotFound()});
    }
  });
  EXPECT_EQ(run(refusing, {"send", "vcan0", "123#01"}), failure("Not supported: bus is listen-only."));

  FakeBroker newer([](FakeClient& client, const PellixMessage& m) {
    // The version holds the major number in the high byte and the minor in the low byte: 0x0300
    // reads as 3.0. A higher major number than the tool's own 2.8 makes it refuse the broker.
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client, 0x0300);
  });
  EXPECT_EQ(run(newer, {"vbus"}),
            failure("Not supported: Pellix speaks protocol 3.0; this app speaks 2.8 — update the app or Pellix."));
}

TEST(FakeBrokerGolden, TextsTheWireCannotCarryFailWithTheReason) {
  FakeBroker broker([](FakeClient& client, const PellixMessage& m) {
    if (m.is<PellixMessage::Hello>()) FakeBroker::answerHello(client);
    // The broker grants any add that reaches it, so the failures below arise on the sending side.
    if (m.is<PellixMessage::AddRemoteBus>() || m.is<PellixMessage::AddVirtualBus>()) client.send(PellixMessage::Ok{});
  });
  // 65535 is the largest length a 16-bit count can hold, and the second text is one byte beyond
  // it. The pair pins the limit from both sides.
  const std::string longest(65535, 'h');
  const std::string over(65536, 'h');
  // A single argument is the host. The name stays empty and shows as "(auto)", and the default
  // port 20000 is appended.
  EXPECT_EQ(run(broker, {"rbus", "add", longest}), (ToolResult{"added (auto) \u2192 " + longest + ":20000\n", "", 0}));
  EXPECT_EQ(run(broker, {"rbus", "add", over}), failure("the host is longer than 65535 bytes"));
  // With two arguments the first one is the name, so the same text is now reported as a name that
  // is too long.
  EXPECT_EQ(run(broker, {"rbus", "add", over, "h"}), failure("the name is longer than 65535 bytes"));
  EXPECT_EQ(run(broker, {"vbus", "add", longest}), (ToolResult{"added " + longest + "\n", "", 0}));
  const auto refused = run(broker, {"vbus", "add", over});
  // The streamed text is cut to 200 characters because a message that repeats the name would fill
  // the test log with 64 KiB.
  EXPECT_EQ(refused.status, 1) << refused.err.substr(0, 200);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("pellixctl: ", 0), 0u) << refused.err.substr(0, 200);
}
