/*
 * Checks the device's life cycle, receive path and send path against a scripted serial port. A
 * test pushes bytes or errors into the fake transport, the device's read loop decodes them, and
 * notices and frames come out of its event stream in order. Sending goes the other way, from one
 * call to one write. The loop runs alongside the test, so several tests call waitUntilDrained
 * before they stop it or look for something that must not have happened. The bus settings belong
 * to the adapter, so a start writes nothing and just announces that the requested rate was not
 * applied.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "CANCore/CANError.h"
#include "CSSCAN/CSSCANDevice.h"
#include "CSSRecords.h"
#include "Concurrency/AsyncStream.h"
#include "DeviceTestSupport.h"
#include "FakeSerialTransport.h"

namespace {

using namespace std::chrono_literals;
using AdapterTesting::errorOf;
using namespace CSSTesting;
using CANCore::CANBitrate;
using CANCore::CANError;
using CANCore::CANEvent;
using CANCore::CANException;
using CANCore::CANFrame;
using CANCore::CANMode;
using CANCore::CANStatusEvent;
using CSSCAN::CSSCANDevice;
using SerialTesting::FakeSerialTransport;
using Strings = std::vector<std::string>;

struct Rig {
  std::shared_ptr<FakeSerialTransport> transport = std::make_shared<FakeSerialTransport>();
  // Declared after transport because members are initialised in order and the device needs the
  // pointer. On destruction the device goes first and closes the port while the fake still exists.
  std::unique_ptr<CSSCANDevice> device = std::make_unique<CSSCANDevice>(transport);

  // Turns the wait into an absolute deadline. An empty result means either that time ran out or
  // that the stream has ended; isFinished tells the two apart. The default of 5 s merely bounds a
  // failing run, while tests that expect no event pass a short wait.
  std::optional<CANEvent> nextEvent(std::chrono::milliseconds wait = 5s) {
    return device->events()->next(std::chrono::steady_clock::now() + wait);
  }
};

// Builds the expected message from the rate's own description, so it follows any change in that
// text; one test below compares the result with a literal.
std::string notice(const CANBitrate& rate) {
  return "bit rate is set by the device’s own configuration and cannot be set over USB; the requested " +
         rate.description() + " was not applied";
}

CANEvent noticeEvent(const CANBitrate& rate) { return CANStatusEvent::makeNotice(notice(rate)); }

// Makes standard identifiers only; extended, remote and CAN FD frames are built in place.
CANFrame classic(std::uint32_t id, CANCore::CANPayload data, std::optional<std::uint64_t> timestamp = {}) {
  return CANFrame(id, false, false, false, false, false, data, timestamp);
}

const std::string modeText = "the bus mode is set by the device’s own configuration, so this driver supports normal mode only";

// --- start -------------------------------------------------------------------------------------

TEST(CSSCANStart, SendsNothingAcceptsAnyRateAndNamesItInOneNotice) {
  // The odd 12345 bit/s and a CAN FD rate are accepted like the others, because the rate is not
  // sent to the adapter. It is kept for bitrate() and the load figures.
  for (const CANBitrate& rate : {CANBitrate::kbps500, CANBitrate::kbps83, CANBitrate{12345}, CANBitrate::fd1M4M}) {
    Rig rig;
    rig.device->start(rate, CANMode::normal);
    EXPECT_TRUE(rig.device->isStarted());
    EXPECT_EQ(rig.device->bitrate(), rate);
    EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
    EXPECT_EQ(rig.nextEvent(), noticeEvent(rate));
    // The read loop must be up before the checks below, since the last read length exists only
    // once a read has been issued.
    ASSERT_TRUE(rig.transport->waitUntilDrained());
    EXPECT_TRUE(rig.transport->written().empty());
    EXPECT_EQ(rig.transport->lastReadLength(), 512u);
    // A second start yields no second notice and keeps the rate.
    rig.device->start(CANBitrate::kbps125, CANMode::normal);
    EXPECT_EQ(rig.device->bitrate(), rate);
    EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
    rig.device->close();
  }
}

TEST(CSSCANStart, TheNoticeUsesTheTextFormOfTheRate) {
  Rig rig;
  rig.device->start(CANBitrate::fd500k2M, CANMode::normal);
  EXPECT_EQ(rig.nextEvent(),
            noticeEvent(CANBitrate::fd500k2M));
  // The check above builds its expected text with the same helper, so this literal is what fixes
  // the wording, including how the two CAN FD rates are written.
  EXPECT_EQ(notice(CANBitrate::fd500k2M),
            "bit rate is set by the device’s own configuration and cannot be set over USB; the requested "
            "500000/2000000 bit/s (FD) was not applied");
  rig.device->close();
}

TEST(CSSCANStart, OnlyNormalMode) {
  for (const CANMode mode : {CANMode::listenOnly, CANMode::loopback}) {
    Rig rig;
    EXPECT_EQ(errorOf([&] { rig.device->start(CANBitrate::kbps500, mode); }), CANError::modeNotSupported(mode, modeText));
    EXPECT_FALSE(rig.device->isStarted());
    EXPECT_EQ(rig.device->bitrate(), std::nullopt);
    // The refusal comes before the read loop starts and before a rate is stored or a notice sent,
    // so a failed start leaves the device as it was.
    EXPECT_EQ(rig.transport->reads(), 0);
    EXPECT_EQ(rig.nextEvent(20ms), std::nullopt);
  }
}

TEST(CSSCANStart, CapabilitiesAndRates) {
  Rig rig;
  EXPECT_EQ(rig.device->capabilities(),
            CANCore::CANChannelCapabilities(false, true, {CANMode::normal}, CANCore::CANFilterSupport::software, true));
  // The static form answers without an open device and has to agree with what an open one reports.
  EXPECT_EQ(CSSCANDevice::deviceCapabilities(), rig.device->capabilities());
  // The repeated rate shows that the list comes back as given, in the same order and with its
  // duplicates.
  const std::vector<CANBitrate> candidates{CANBitrate::kbps83, CANBitrate::fd1M4M, CANBitrate::kbps83};
  EXPECT_EQ(rig.device->supportedRates(candidates), candidates);
  EXPECT_EQ(rig.device->bitTiming(), std::nullopt);
}

TEST(CSSCANStart, StatisticsUseTheRequestedRate) {
  auto transport = std::make_shared<FakeSerialTransport>();
  AdapterChannel::AdapterEnvironment environment;
  // A clock that stands still makes the load figure independent of how long the test takes.
  environment.now = [] { return std::uint64_t{5'000'000'000}; };
  CSSCANDevice device(transport, environment);
  EXPECT_EQ(device.statistics()->busLoad, std::nullopt);  // no rate yet
  device.start(CANBitrate::kbps250, CANMode::normal);
  device.send(classic(0x123, {1, 2, 3, 4, 5, 6, 7, 8}));
  const auto load = device.statistics()->busLoad;
  ASSERT_TRUE(load.has_value());
  EXPECT_GT(load->bitsPerSecond, 0);
  // The fraction is measured against the rate passed to start, here 250000 bit/s, whatever rate
  // the adapter itself is configured for.
  EXPECT_DOUBLE_EQ(load->fraction * 250000, load->bitsPerSecond);
  device.close();
}

// --- receive -----------------------------------------------------------------------------------

TEST(CSSCANReceive, FramesFollowTheNoticeAndEchoesAreNeitherDeliveredNorCounted) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // The echo sits between two received frames, so the second frame arriving right after the first
  // shows that it was skipped. 0x20000001 has bit 29 set and means extended identifier 1, and
  // length code 9 stands for the 12 data bytes.
  const Bytes wire = concat({framed(receivedBody(0x01, 3, 250, 0x123, 1, {0xAA})),
                             framed(receivedBody(0x02, 3, 251, 0x456, 0)),  // our own frame, echoed
                             framed(receivedBody(0x21, 4, 0, 0x20000001, 9, Bytes(12, 0x55)))});
  // Split mid-record across two reads.
  rig.transport->push(Bytes(wire.begin(), wire.begin() + 7));
  rig.transport->push(Bytes(wire.begin() + 7, wire.end()));
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  EXPECT_EQ(rig.nextEvent(), CANEvent(classic(0x123, {0xAA}, 3250000)));
  EXPECT_EQ(rig.nextEvent(),
            CANEvent(CANFrame(0x1, true, false, true, false, false, CANCore::CANPayload(Bytes(12, 0x55)), 4000000)));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  // The echo adds to neither count: two frames were received, and none counts as sent because send
  // was not called.
  EXPECT_EQ(rig.device->statistics()->rxFrames, 2u);
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
  rig.device->close();
}

TEST(CSSCANReceive, ASentFrameIsCountedOnceThoughTheAdapterEchoesIt) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  rig.device->send(classic(0x456, {0x01}));
  // Repeats the sent frame as a kind 2 record. The frame was already counted by send, so its echo
  // must raise neither the sent nor the received count.
  rig.transport->push(framed(receivedBody(0x02, 0, 5, 0x456, 1, {0x01})));
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  EXPECT_EQ(rig.device->statistics()->txFrames, 1u);
  EXPECT_EQ(rig.device->statistics()->rxFrames, 0u);
  rig.device->close();
}

TEST(CSSCANReceive, FilteredFramesAreStillCounted) {
  Rig rig;
  rig.device->setFilters({CANCore::CANFilter::exact(0x100)});
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // 0x200 comes first, so by the time 0x100 is delivered the filtered frame has been handled and
  // the count of 2 can be read. Filters hold back delivery, not counting.
  rig.transport->push(concat({framed(receivedBody(0x01, 0, 0, 0x200, 0)), framed(receivedBody(0x01, 0, 0, 0x100, 0))}));
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));  // notices are never filtered
  EXPECT_EQ(rig.nextEvent(), CANEvent(classic(0x100, {}, 0)));
  EXPECT_EQ(rig.device->statistics()->rxFrames, 2u);
  rig.device->close();
}

TEST(CSSCANReceive, BadRecordsAreDroppedSilently) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  // Behind the record with the bad CRC come an empty record between two flags and the one-byte
  // record 0x41. None of them gives an event or ends the stream, and frame 0x2 is the next thing
  // delivered after the notice.
  rig.transport->push(concat({{0x7E}, withCRC(receivedBody(0x01, 0, 0, 0x1, 0), true), {0x7E, 0x7E, 0x41, 0x7E},
                              framed(receivedBody(0x01, 0, 0, 0x2, 0))}));
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  EXPECT_EQ(rig.nextEvent(), CANEvent(classic(0x2, {}, 0)));
  rig.device->close();
}

TEST(CSSCANReceive, ADisconnectedPortEndsTheStreamAndTheDeviceStaysStarted) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  rig.transport->push(CANError::transferFailed(5));  // retried
  // This frame sits between the two errors to show that the loop reads on after a failed transfer,
  // while the disconnection behind it ends the loop.
  rig.transport->push(framed(receivedBody(0x01, 0, 0, 0x1, 0)));
  rig.transport->push(CANError::disconnected());
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  EXPECT_EQ(rig.nextEvent(), CANEvent(classic(0x1, {}, 0)));
  EXPECT_EQ(rig.nextEvent(), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  // A lost port finishes the stream but does not reset the started state, so the owner still has
  // to stop or close the device.
  EXPECT_TRUE(rig.device->isStarted());
  rig.device->close();
}

TEST(CSSCANReceive, AFreshDecoderAtEveryStart) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  const Bytes wire = framed(receivedBody(0x01, 0, 0, 0x1, 0));
  // If the decoder outlived the restart, these 5 bytes and the rest pushed later would join into a
  // whole record and deliver frame 0x1 first.
  rig.transport->push(Bytes(wire.begin(), wire.begin() + 5));  // a partial record is left behind
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  // The partial record has to reach the first loop before the stop, or it would be left in the
  // port for the second loop to read.
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  // The rest of the old record alone fails its checks; the next record decodes.
  rig.transport->push(concat({Bytes(wire.begin() + 5, wire.end()), framed(receivedBody(0x01, 0, 0, 0x2, 0))}));
  EXPECT_EQ(rig.nextEvent(), CANEvent(classic(0x2, {}, 0)));
  rig.device->close();
}

// --- stop and close ----------------------------------------------------------------------------

TEST(CSSCANStopClose, StopWaitsForTheLoopAndSendsNothing) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  // The single entry shows that stop cancelled the pending read, and readPending that it waited
  // for the end of it. The second stop finds no loop and adds no entry. The rate stays readable
  // after a stop.
  EXPECT_EQ(rig.transport->log(), Strings{"read-cancelled"});
  EXPECT_FALSE(rig.transport->readPending());
  EXPECT_FALSE(rig.device->isStarted());
  EXPECT_EQ(rig.device->bitrate(), CANBitrate::kbps500);
  rig.device->stop();
  EXPECT_EQ(rig.transport->log(), Strings{"read-cancelled"});
  rig.device->close();
}

TEST(CSSCANStopClose, BytesReadAsTheLoopIsCancelledAreNotDecoded) {
  Rig rig;
  // Makes the cancelled read return a complete valid record, as happens when bytes arrive at the
  // moment of the stop.
  rig.transport->bytesOnCancel = framed(receivedBody(0x01, 0, 0, 0x1, 0));
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  rig.device->stop();
  EXPECT_EQ(rig.transport->log(), Strings{"read-completed-on-cancel"});
  // The notice from the start is still buffered, but nothing follows it: bytes that come back with
  // the cancellation are neither delivered nor counted.
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));
  EXPECT_EQ(rig.nextEvent(50ms), std::nullopt);
  EXPECT_EQ(rig.device->statistics()->rxFrames, 0u);
  rig.device->close();
}

TEST(CSSCANStopClose, EveryCloseEndsTheLoopClosesThePortAndFinishesTheStream) {
  Rig rig;
  rig.device->start(CANBitrate::kbps500, CANMode::normal);
  ASSERT_TRUE(rig.transport->waitUntilDrained());
  EXPECT_NO_THROW(rig.device->close());
  // The order matters: the read has to end before the port closes, or the loop would be left
  // reading from a closed port.
  EXPECT_EQ(rig.transport->log(), (Strings{"read-cancelled", "close"}));
  EXPECT_EQ(rig.nextEvent(), noticeEvent(CANBitrate::kbps500));  // buffered events stay readable
  EXPECT_EQ(rig.nextEvent(1s), std::nullopt);
  EXPECT_TRUE(rig.device->events()->isFinished());
  EXPECT_NO_THROW(rig.device->close());
  // The second close reaches the transport again, so closing a transport must be repeatable.
  EXPECT_EQ(rig.transport->closeCount(), 2);
  EXPECT_TRUE(rig.transport->written().empty());
  // Unlike stop, close is final: the device cannot be started again.
  EXPECT_THROW(rig.device->start(CANBitrate::kbps500, CANMode::normal), CANException);
}

TEST(CSSCANStopClose, DestructionCloses) {
  auto transport = std::make_shared<FakeSerialTransport>();
  {
    // The inner scope ends the device's life without a call to close, and the test's own pointer
    // keeps the transport alive so that it can be asked afterwards.
    CSSCANDevice device(transport);
    device.start(CANBitrate::kbps500, CANMode::normal);
    ASSERT_TRUE(transport->waitUntilDrained());
  }
  EXPECT_EQ(transport->closeCount(), 1);
}

// --- send --------------------------------------------------------------------------------------

TEST(CSSCANSend, WritesOneRecordPerFrameEvenWhenStopped) {
  Rig rig;
  // The device was not started, as sending needs no read loop. The four data bytes become length
  // code 4 and are not written themselves.
  rig.device->send(CANFrame(0x123, false, true, false, false, false, {0, 0, 0, 0}));  // remote: type 0x13
  rig.device->send(classic(0x123, {0x11, 0x22}));
  // Each frame leaves as one write that holds a whole record with both flags.
  EXPECT_EQ(rig.transport->written(), (std::vector<Bytes>{{0x7E, 0x13, 0x00, 0x00, 0x01, 0x23, 0x04, 0x90, 0x4B, 0x7E},
                                                          {0x7E, 0x03, 0x00, 0x00, 0x01, 0x23, 0x02, 0x11, 0x22, 0xD8, 0x5B, 0x7E}}));
  EXPECT_EQ(rig.device->statistics()->txFrames, 2u);
}

struct SendRefusal {
  const char* name;
  CANFrame frame;
  CANCore::CANSendOptions options;
  CANError error;
};

class CSSCANSendRefusal : public testing::TestWithParam<SendRefusal> {};

TEST_P(CSSCANSendRefusal, WritesNothingAndCountsNothing) {
  Rig rig;
  EXPECT_EQ(errorOf([&] { rig.device->send(GetParam().frame, GetParam().options); }), GetParam().error);
  // The frame and its options are checked before the port is touched, so a refused frame leaves no
  // partial record on the line.
  EXPECT_TRUE(rig.transport->written().empty());
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
}

// The loopback case uses a valid frame, so the option alone causes the refusal. The other two use
// default options and get the same errors as the encoder gives in the codec tests.
INSTANTIATE_TEST_SUITE_P(
    Table, CSSCANSendRefusal,
    testing::Values(
        SendRefusal{"loopback", classic(0x1, {}), CANCore::CANSendOptions::loopback(),
                    CANError::notSupported("per-frame loopback; the device self-receives unconditionally")},
        SendRefusal{"fd_brs", CANFrame(0x1, false, false, true, true), {},
                    CANError::notSupported("the CSS serial protocol has no bit-rate-switch flag; BRS is set by device configuration")},
        SendRefusal{"id", classic(0x800, {}), {}, CANError::invalidFrame("id out of range")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CSSCANSend, AWriteErrorPassesAndIsNotCounted) {
  Rig rig;
  // Index 0 makes the very first write fail.
  rig.transport->failWriteAt.emplace(0, CANError::disconnected());
  EXPECT_EQ(errorOf([&] { rig.device->send(classic(0x1, {})); }), CANError::disconnected());
  // A frame counts as sent only once its write has succeeded.
  EXPECT_EQ(rig.device->statistics()->txFrames, 0u);
}

}  // namespace
