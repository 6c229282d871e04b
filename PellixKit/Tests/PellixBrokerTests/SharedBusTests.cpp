// The per-bus record's counters, echo recipients, the endpoint's transmitter identity, the
// reachability value and the persisted remote-bus record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "PellixBroker/RemoteBusConfig.h"
#include "PellixBroker/RemoteReachability.h"
#include "PellixBroker/SharedBus.h"
#include "RecordingEndpoint.h"

namespace PellixBroker {
namespace {

using BrokerFakes::RecordingEndpoint;
using CANCore::CANBusState;
using ErrorKind = CANCore::CANStatusEvent::ErrorKind;

// The channel maker is empty, so this bus cannot open a channel; the tests here work on the
// record's own fields and subscriptions.
SharedBus makeBus() {
  CANCore::CANDeviceInfo info;
  info.name = "cnbl1400";
  info.handle = 7;
  return SharedBus(info, BusKind::physical, std::nullopt, ChannelMaker{}, 0);
}

CANCore::CANFrame frameWithID(std::uint32_t id, bool extended = false) {
  CANCore::CANFrame frame;
  frame.id = id;
  frame.isExtended = extended;
  return frame;
}

TEST(SharedBusTraffic, IdentifiersSaturateAt4096ButTheLastFrameTimeKeepsMoving) {
  auto bus = makeBus();
  // Identifiers 0 to 4094 make 4095 distinct entries, one short of the limit. Identifier 4095 is
  // then the 4096th and sets the flag.
  for (std::uint32_t id = 0; id < 4095; ++id) bus.noteFrame(frameWithID(id), 10);
  EXPECT_FALSE(bus.idsSeenSaturated);
  bus.noteFrame(frameWithID(4095), 11);
  EXPECT_TRUE(bus.idsSeenSaturated);
  // The set is full, so 5000 is not stored, yet the frame's time still is. That keeps memory
  // bounded on a bus with many identifiers while the bus still shows as active.
  bus.noteFrame(frameWithID(5000), 12);
  EXPECT_EQ(bus.idsSeen.size(), 4096u);
  EXPECT_FALSE(bus.idsSeen.contains(5000));
  EXPECT_EQ(bus.lastFrameAt, 12u);
  bus.noteFrame(frameWithID(1), 13);
  EXPECT_EQ(bus.lastFrameAt, 13u);
}

TEST(SharedBusTraffic, StandardAndExtendedWithTheSameValueAreTwoIdentifiers) {
  auto bus = makeBus();
  bus.noteFrame(frameWithID(0x123), 1);
  bus.noteFrame(frameWithID(0x123, true), 2);
  // An extended identifier is stored with bit 31 set: 0x123 becomes 0x80000123. Extended
  // identifiers have 29 bits, so the mark cannot collide with a real value.
  EXPECT_EQ(bus.idsSeen, (std::set<std::uint32_t>{0x123, 0x80000123}));
}

TEST(SharedBusTraffic, BusOffIsCountedOncePerEntryAndRestartsTheTransmitPeak) {
  auto bus = makeBus();
  bus.txErrorPeak = 200;
  bus.noteState(CANBusState::busOff, 1);
  // Still bus-off, so this is no new entry and the count stays at 1.
  bus.noteState(CANBusState::busOff, 2);
  EXPECT_EQ(bus.busOffsSeen, 1u);
  EXPECT_EQ(bus.txErrorPeak, 0);
  bus.txErrorPeak = 90;
  // Leaving bus-off for another state is what makes the next busOff a second entry, which again
  // resets the peak, here from 90 to 0.
  bus.noteState(CANBusState::passive, 3);
  bus.noteState(CANBusState::busOff, 4);
  EXPECT_EQ(bus.busOffsSeen, 2u);
  EXPECT_EQ(bus.txErrorPeak, 0);
  EXPECT_EQ(bus.lastBusOffAt, 4u);
}

TEST(SharedBusTraffic, AcknowledgementErrorsCountTwiceOtherErrorsOnlyStampTheTime) {
  auto bus = makeBus();
  bus.noteError(ErrorKind::acknowledgement, 5);
  EXPECT_EQ(bus.acknowledgementErrors, 1u);
  // The two counters move together here but differ in lifetime: clearTraffic() resets
  // acknowledgementErrors and keeps acknowledgementErrorsSeen.
  EXPECT_EQ(bus.acknowledgementErrorsSeen, 1u);
  EXPECT_EQ(bus.lastAcknowledgementErrorAt, 5u);
  bus.noteError(ErrorKind::bit, 6);
  EXPECT_EQ(bus.acknowledgementErrors, 1u);
  EXPECT_EQ(bus.acknowledgementErrorsSeen, 1u);
  EXPECT_EQ(bus.lastBusErrorAt, 6u);
  ASSERT_TRUE(bus.lastNamedError);
  // The pair's first member is the kind of the latest error, so the bit error has taken the place
  // of the acknowledgement error.
  EXPECT_EQ(bus.lastNamedError->first, ErrorKind::bit);
}

TEST(SharedBusTraffic, ClearingTrafficKeepsTheWholeLifeCounters) {
  auto bus = makeBus();
  bus.noteFrame(frameWithID(1), 1);
  bus.noteError(ErrorKind::acknowledgement, 2);
  bus.noteState(CANBusState::busOff, 3);
  bus.transmitEchoes = 4;
  const double firstSeen = bus.firstSeen;
  bus.clearTraffic();
  EXPECT_TRUE(bus.idsSeen.empty());
  EXPECT_EQ(bus.acknowledgementErrors, 0u);
  EXPECT_EQ(bus.transmitEchoes, 0u);
  // The last state is forgotten along with the traffic, while the count of bus-offs already seen
  // stays.
  EXPECT_FALSE(bus.lastSeenState);
  EXPECT_EQ(bus.busOffsSeen, 1u);
  EXPECT_EQ(bus.acknowledgementErrorsSeen, 1u);
  EXPECT_EQ(bus.firstSeen, firstSeen);
}

TEST(SharedBusTraffic, CancellingReconnectWithoutATaskStillClearsTheLossState) {
  auto bus = makeBus();
  bus.lastError = "Transfer timed out.";
  bus.linkLostAt = 99;
  // No reconnect task was ever set on this bus; the error text and the time of loss must be
  // cleared all the same.
  bus.cancelReconnect();
  EXPECT_FALSE(bus.lastError);
  EXPECT_FALSE(bus.linkLostAt);
}

TEST(SharedBusEcho, OnlyStartedPassingSubscribersAndTheSenderOnlyWhenItAsked) {
  auto bus = makeBus();
  auto sender = RecordingEndpoint::make("sender");
  auto selfEcho = RecordingEndpoint::make("selfEcho");
  auto other = RecordingEndpoint::make("other");
  auto idle = RecordingEndpoint::make("idle");
  auto picky = RecordingEndpoint::make("picky");
  auto add = [&](const std::shared_ptr<RecordingEndpoint>& endpoint, bool started, bool echoes) {
    auto s = std::make_shared<Subscription>(endpoint, bus.info.handle, echoes);
    s->started = started;
    // Keyed by endpoint id, so adding the same endpoint again would replace its earlier
    // subscription.
    bus.subscriptions[endpoint->id()] = s;
    return s;
  };
  add(sender, true, false);
  add(other, true, false);
  add(idle, false, false);
  // The bus holds the same subscription object, so a filter set through the returned pointer takes
  // effect. It accepts 0x7FF alone and therefore rejects the 0x100 frame used below.
  add(picky, true, false)->filter.set({CANCore::CANFilter::exact(0x7FF)});
  auto recipients = [&](std::uint64_t senderID) {
    std::set<std::uint64_t> ids;
    bus.forEachEchoRecipient(senderID, frameWithID(0x100), [&](Subscription& r) { ids.insert(r.endpoint->id()); });
    return ids;
  };
  // Of the four subscribers, the sender did not ask for its own echo, idle is not started and
  // picky filters the frame out, which leaves other.
  EXPECT_EQ(recipients(sender->id()), (std::set<std::uint64_t>{other->id()}));

  add(selfEcho, true, true);
  // The earlier sender now receives the echo: its refusal covered its own frames, not those of
  // others. selfEcho gets its own frame because it asked for it.
  EXPECT_EQ(recipients(selfEcho->id()), (std::set<std::uint64_t>{sender->id(), other->id(), selfEcho->id()}));
}

TEST(ClientEndpoint, TransmitterKeepsTheLow32BitsOfTheID) {
  // 2^32 + 5 has 5 in its low 32 bits. Ids that differ only above those bits therefore share a
  // transmitter identity.
  RecordingEndpoint endpoint((1ULL << 32) + 5, "tool", std::nullopt);
  EXPECT_EQ(endpoint.transmitterID(), 5u);
  EXPECT_EQ(endpoint.transmitter(), (PellixProtocol::PellixTransmitter{5, "tool", 4242}));
}

TEST(ClientEndpoint, DefaultsOfAMinimalEndpoint) {
  // Overrides just id() and deliver(); that it compiles shows that every other virtual method has
  // a default.
  struct Minimal : PellixClientEndpoint {
    std::uint64_t id() const override { return 3; }
    void deliver(const PellixProtocol::PellixMessage&) override {}
  } minimal;
  EXPECT_EQ(minimal.clientName(), "");
  EXPECT_EQ(minimal.peerVersion(), PellixProtocol::PellixConstants::protocolVersion);
  EXPECT_FALSE(minimal.processID());
  // Nothing to check afterwards: the default must merely be callable on an endpoint that does not
  // override it.
  minimal.closeAfterFlush();
}

TEST(ClientEndpoint, SharedMessageIsFramedOnceForEveryRecipient) {
  SharedMessage message(PellixProtocol::PellixMessage::Ok{});
  auto first = message.framed();
  auto copy = message;
  // Equal addresses, not just equal bytes: the copy shares the buffer already framed, so sending
  // to many recipients does not encode the message again.
  EXPECT_EQ(copy.framed().data(), first.data());
  ASSERT_GE(first.size(), 5u);
  // Skips the four-byte length header; decode() takes the payload, which starts with the message
  // type.
  auto decoded = PellixProtocol::PellixMessage::decode(first.subspan(4));
  EXPECT_EQ(decoded, message.message());
}

TEST(Reachability, WireFormDropsTheReason) {
  EXPECT_EQ(RemoteReachability::unreachable("x").wire(), PellixProtocol::BusReachability::unreachable);
  EXPECT_EQ(RemoteReachability::unreachable("x").reason(), "x");
  EXPECT_FALSE(RemoteReachability::reachable().reason());
  EXPECT_EQ(RemoteReachability::reachable().wire(), PellixProtocol::BusReachability::reachable);
  EXPECT_EQ(RemoteReachability::unknown().wire(), PellixProtocol::BusReachability::unknown);
}

TEST(RemoteBusRecord, PersistedFormRoundTripsAndNeedsBothKeys) {
  RemoteBusConfig config("lab", PellixCannelloni::CannelloniConfig("10.0.0.7", 20000, PellixCannelloni::CannelloniTransport::tcp, 20001));
  nlohmann::json json = config;
  EXPECT_EQ(json.at("name"), "lab");
  EXPECT_EQ(json.at("connection").at("transport"), "tcp");
  EXPECT_EQ(json.get<RemoteBusConfig>(), config);
  // The connection is missing here, and in the next text the name is a number: both must throw
  // rather than fall back to defaults.
  EXPECT_THROW(nlohmann::json::parse(R"({"name":"lab"})").get<RemoteBusConfig>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"name":3,"connection":{"host":"h","port":1,"transport":"udp","localPort":2}})")
                   .get<RemoteBusConfig>(),
               nlohmann::json::exception);
}

// The persisted form has one reader: decoding refuses exactly the entries the field-by-field
// reader cannot read whole, with its reason, and decodes the others to what it reads.
TEST(RemoteBusRecord, DecodingAndTheFieldByFieldReaderAreOneReader) {
  using PellixCannelloni::CannelloniConfig;
  using PellixCannelloni::CannelloniTransport;
  // `readable` is what the reader makes of the text, with defaults where a value cannot be used;
  // `problem` is the reason it reports, or nullopt when the entry was read whole.
  struct Case {
    const char* text;
    RemoteBusConfig readable;
    std::optional<std::string> problem;
  };
  // Unknown keys are ignored. A missing local port and a port of 2^63, one above the largest
  // signed 64-bit value, both read as 20000. Where the name and the connection are both unusable,
  // the name is the one reported.
  const Case cases[] = {
      {R"({"name":"a","connection":{"host":"h","port":1,"transport":"udp","localPort":2},"extra":0})",
       RemoteBusConfig("a", CannelloniConfig("h", 1, CannelloniTransport::udp, 2)), std::nullopt},
      {R"({"name":"a","connection":{"host":"h","port":1,"transport":"tcp"}})",
       RemoteBusConfig("a", CannelloniConfig("h", 1, CannelloniTransport::tcp, 20000)), "the local port is missing"},
      {R"({"name":"a","connection":{"host":"h","port":-7,"transport":"UDP","localPort":2}})",
       RemoteBusConfig("a", CannelloniConfig("h", -7, CannelloniTransport::udp, 2)), R"(transport "UDP" is not "udp" or "tcp")"},
      {R"({"name":"a","connection":{"host":"h","port":9223372036854775808,"transport":"tcp","localPort":2}})",
       RemoteBusConfig("a", CannelloniConfig("h", 20000, CannelloniTransport::tcp, 2)),
       "port 9223372036854775808 is not a port number"},
      {R"({"name":null,"connection":[1]})", RemoteBusConfig(), "the name is missing or not text"},
      {R"(["a"])", RemoteBusConfig(), "the entry is not a remote bus"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.text);
    const auto json = nlohmann::json::parse(testCase.text);
    const auto reading = readRemoteBusConfig(json);
    EXPECT_EQ(reading, (RemoteBusReading{testCase.readable, testCase.problem}));
    if (!testCase.problem) {
      EXPECT_EQ(json.get<RemoteBusConfig>(), testCase.readable);
      continue;
    }
    try {
      (void)json.get<RemoteBusConfig>();
      // Reached only when decoding did not throw although the reader reported a problem.
      ADD_FAILURE() << "decoded";
    } catch (const nlohmann::json::exception& error) {
      // The exception must contain the reader's own reason, which ties the two ways of reading
      // together beyond their both refusing the entry.
      EXPECT_NE(std::string(error.what()).find(*testCase.problem), std::string::npos) << error.what();
    }
  }
}

TEST(RemoteBusRecord, WireSummaryCopiesEveryField) {
  // The two ports differ, so a constructor that swapped or reused them would be noticed.
  PellixProtocol::RemoteBusSummary summary{"r", "host", 1234, PellixProtocol::RemoteBusSummary::Transport::udp, 4321};
  RemoteBusConfig config(summary);
  EXPECT_EQ(config.connection.port, 1234);
  EXPECT_EQ(config.connection.localPort, 4321);
  EXPECT_EQ(config.summary(), summary);
}

}  // namespace
}  // namespace PellixBroker
