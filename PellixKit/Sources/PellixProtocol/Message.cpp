/*
 * Turns a PellixMessage into its tag byte and body, and such bytes back into a message. On the way
 * out, encode takes the tag from the type held in the variant and picks the body overload for that
 * type. On the way in, decode checks the tag byte and readBody switches to the matching reader.
 * Each writer and its reader must handle the same fields in the same order, since a field is known
 * by its position. Trailing fields of some bodies may be missing when read and then keep a
 * default.
 */
#include "PellixProtocol/Message.h"

#include "PellixProtocol/WireCodec.h"

namespace PellixProtocol {

using namespace CANCore;
using M = PellixMessage;

namespace {

// Left without a definition, so a variant case that has no PELLIX_TAG line below fails to compile
// in tag() and name().
template <class T>
struct TagOf;
#define PELLIX_TAG(Type, tagName, text)                                   \
  template <>                                                             \
  struct TagOf<M::Type> {                                                 \
    static constexpr PellixMessageTag tag = PellixMessageTag::tagName;     \
    static constexpr const char* name = text;                             \
  };
PELLIX_TAG(Hello, hello, "hello")
PELLIX_TAG(WatchDevices, watchDevices, "watchDevices")
PELLIX_TAG(OpenChannel, openChannel, "openChannel")
PELLIX_TAG(Start, start, "start")
PELLIX_TAG(Stop, stop, "stop")
PELLIX_TAG(Send, send, "send")
PELLIX_TAG(SetFilters, setFilters, "setFilters")
PELLIX_TAG(RequestStatistics, requestStatistics, "requestStatistics")
PELLIX_TAG(Close, close, "close")
PELLIX_TAG(AddVirtualBus, addVirtualBus, "addVirtualBus")
PELLIX_TAG(RemoveVirtualBus, removeVirtualBus, "removeVirtualBus")
PELLIX_TAG(ListVirtualBuses, listVirtualBuses, "listVirtualBuses")
PELLIX_TAG(AddRemoteBus, addRemoteBus, "addRemoteBus")
PELLIX_TAG(RemoveRemoteBus, removeRemoteBus, "removeRemoteBus")
PELLIX_TAG(ListRemoteBuses, listRemoteBuses, "listRemoteBuses")
PELLIX_TAG(ListBusStatus, listBusStatus, "listBusStatus")
PELLIX_TAG(ListBusHealth, listBusHealth, "listBusHealth")
PELLIX_TAG(HelloAck, helloAck, "helloAck")
PELLIX_TAG(DeviceEvent, deviceEvent, "deviceEvent")
PELLIX_TAG(Event, event, "event")
PELLIX_TAG(Statistics, statistics, "statistics")
PELLIX_TAG(Error, error, "error")
PELLIX_TAG(VirtualBusList, virtualBusList, "virtualBusList")
PELLIX_TAG(Ok, ok, "ok")
PELLIX_TAG(RemoteBusList, remoteBusList, "remoteBusList")
PELLIX_TAG(BusStatusList, busStatusList, "busStatusList")
PELLIX_TAG(BusMode, busMode, "busMode")
PELLIX_TAG(BusHealthList, busHealthList, "busHealthList")
PELLIX_TAG(Transmitter, transmitter, "transmitter")
#undef PELLIX_TAG

// --- bodies, written -----------------------------------------------------------------------

void body(ByteWriter& w, const M::Hello& m) {
  w.u16(m.version);
  w.string(m.clientName);
}
void body(ByteWriter& w, const M::OpenChannel& m) {
  w.u64(m.handle);
  w.boolean(m.echoesOwnSends);
}
void body(ByteWriter& w, const M::Send& m) {
  w.frame(m.frame);
  w.u8(m.options.rawValue);
}
void body(ByteWriter& w, const M::SetFilters& m) { w.filters(m.filters); }
void body(ByteWriter& w, const M::AddVirtualBus& m) { w.string(m.name); }
void body(ByteWriter& w, const M::RemoveVirtualBus& m) { w.string(m.name); }
void body(ByteWriter& w, const M::AddRemoteBus& m) { w.remoteBus(m.bus); }
void body(ByteWriter& w, const M::RemoveRemoteBus& m) { w.string(m.name); }
void body(ByteWriter& w, const M::HelloAck& m) {
  w.u16(m.version);
  w.u64(m.sessionID);
  w.date(m.sessionStart);
  w.presence(m.transmitterID.has_value());
  if (m.transmitterID) w.u32(*m.transmitterID);
}
void body(ByteWriter& w, const M::DeviceEvent& m) { w.deviceEvent(m.event); }
void body(ByteWriter& w, const M::Event& m) {
  w.event(m.event);
  if (const auto* frame = std::get_if<CANFrame>(&m.event)) {
    w.presence(frame->sharedTimestamp.has_value());
    if (frame->sharedTimestamp) w.u64(*frame->sharedTimestamp);
    w.boolean(frame->isTransmit);
    // The ID goes out for transmissions only: a frame with isTransmit false and a transmitterID
    // set arrives without the ID.
    if (frame->isTransmit) {
      w.presence(frame->transmitterID.has_value());
      if (frame->transmitterID) w.u32(*frame->transmitterID);
    }
  } else {
    const auto& status = std::get<CANStatusEvent>(m.event);
    w.presence(status.sharedTimestamp.has_value());
    if (status.sharedTimestamp) w.u64(*status.sharedTimestamp);
    w.u8(0);  // in the place of a frame's isTransmit
    w.errorKind(status.errorKind);
    w.errorDirection(status.errorOnTransmit);
  }
}
void body(ByteWriter& w, const M::Statistics& m) { w.statistics(m.stats); }
void body(ByteWriter& w, const M::Error& m) { w.canError(m.error); }
void body(ByteWriter& w, const M::VirtualBusList& m) {
  w.count(m.names.size());
  for (const auto& name : m.names) w.string(name);
}
void body(ByteWriter& w, const M::RemoteBusList& m) {
  w.count(m.buses.size());
  for (const auto& bus : m.buses) w.remoteBus(bus);
}
void body(ByteWriter& w, const M::BusStatusList& m) {
  w.count(m.rows.size());
  // Two passes over the same rows: for two rows the body is count, row 0, row 1, loss 0, loss 1.
  // The reader pairs each loss block with its row by position, so both loops must keep the order
  // of m.rows.
  for (const auto& row : m.rows) w.busStatus(row);
  for (const auto& row : m.rows) w.linkLoss(row.lastLinkLoss);
}
void body(ByteWriter& w, const M::BusMode& m) {
  w.u64(m.handle);
  w.mode(m.mode);
  // A missing bit rate still writes its presence mark, so that the mark of the bit timing is found
  // in its place.
  w.presence(m.bitrate.has_value());
  if (m.bitrate) w.bitrate(*m.bitrate);
  w.presence(m.bitTiming.has_value());
  if (m.bitTiming) w.bitTiming(*m.bitTiming);
}
void body(ByteWriter& w, const M::BusHealthList& m) {
  w.count(m.entries.size());
  for (const auto& entry : m.entries) w.busHealthEntry(entry);
}
void body(ByteWriter& w, const M::Transmitter& m) { w.transmitter(m.transmitter); }
// The messages without a body.
template <class T>
void body(ByteWriter&, const T&) {}

// --- bodies, read --------------------------------------------------------------------------

M::Hello readHello(ByteReader& r) {
  M::Hello m;
  // Read outside the try: a body too short for the version fails the whole decode, while a bad
  // name costs only the name.
  m.version = r.u16();
  try {
    m.clientName = r.string();
  } catch (const PellixProtocolError&) {
    m.clientName.clear();  // a missing or unreadable name is no name
  }
  return m;
}

M::OpenChannel readOpenChannel(ByteReader& r) {
  M::OpenChannel m;
  m.handle = r.u64();
  // The end is tested first, so a body that holds just the handle gives false without a read.
  m.echoesOwnSends = !r.atEnd() && r.boolean();
  return m;
}

M::Send readSend(ByteReader& r) {
  M::Send m;
  m.frame = r.frame();
  m.options = CANSendOptions{r.u8()};
  return m;
}

M::HelloAck readHelloAck(ByteReader& r) {
  M::HelloAck m;
  m.version = r.u16();
  // The 16 bytes are the session ID and the start time, taken together or not at all. With 10
  // bytes left the ID alone would fit, yet both fields get their defaults and the transmitter ID
  // stays empty.
  if (r.remaining() < 16) {  // session fields missing or cut short: an older broker
    m.sessionID = 0;
    m.sessionStart = distantPast;
    return m;
  }
  m.sessionID = r.u64();
  m.sessionStart = r.date();
  if (!r.atEnd() && r.presence()) m.transmitterID = r.u32();
  return m;
}

M::DeviceEvent readDeviceEvent(ByteReader& r) {
  const std::uint8_t kind = r.u8();
  // Tested before the device info is read, so an unknown kind is reported as that and not as
  // damaged info.
  if (kind > 1) throw PellixProtocolError::unknownTag(kind);
  CANDeviceInfo info = r.deviceInfo();
  return M::DeviceEvent{kind == 0 ? CANDeviceEvent::connected(std::move(info))
                                  : CANDeviceEvent::disconnected(std::move(info))};
}

// After the event itself, a test for the end comes before each trailing field, so a body may stop
// between fields and the rest keep the values they had. A field cut in the middle still throws.
M::Event readEvent(ByteReader& r) {
  const std::uint8_t kind = r.u8();
  if (kind == 0) {
    CANFrame frame = r.frame();
    if (!r.atEnd()) {
      if (r.presence()) frame.sharedTimestamp = r.u64();
      if (!r.atEnd() && r.boolean()) {
        frame.isTransmit = true;
        if (!r.atEnd() && r.presence()) frame.transmitterID = r.u32();
      }
    }
    return M::Event{CANEvent{std::move(frame)}};
  }
  if (kind == 1) {
    CANStatusEvent status = r.statusEvent();
    if (!r.atEnd()) {
      if (r.presence()) status.sharedTimestamp = r.u64();
      if (!r.atEnd()) {
        (void)r.u8();  // the place of a frame's isTransmit
        if (!r.atEnd()) status.errorKind = r.errorKind();
        if (!r.atEnd()) status.errorOnTransmit = r.errorDirection();
      }
    }
    return M::Event{CANEvent{std::move(status)}};
  }
  throw PellixProtocolError::unknownTag(kind);
}

M::VirtualBusList readVirtualBusList(ByteReader& r) {
  M::VirtualBusList m;
  const std::size_t n = r.u16();
  // Reserves by the bytes that are left, not by the announced count alone: a count of 65535 with
  // 10 bytes left reserves 5 names. The loop still asks for all n, so a body that is too short
  // throws and no list is returned.
  m.names.reserve(std::min(n, r.remaining() / 2));
  for (std::size_t i = 0; i < n; ++i) m.names.push_back(r.string());
  return m;
}

M::RemoteBusList readRemoteBusList(ByteReader& r) {
  M::RemoteBusList m;
  const std::size_t n = r.u16();
  m.buses.reserve(std::min(n, r.remaining() / 9));
  for (std::size_t i = 0; i < n; ++i) m.buses.push_back(r.remoteBus());
  return m;
}

M::BusStatusList readBusStatusList(ByteReader& r) {
  M::BusStatusList m;
  const std::size_t n = r.u16();
  m.rows.reserve(std::min(n, r.remaining() / 14));
  // All rows come before the first loss block. An error here fails the whole message, unlike one
  // inside a block below.
  for (std::size_t i = 0; i < n; ++i) m.rows.push_back(r.busStatus());
  for (auto& row : m.rows) {
    if (r.atEnd()) break;  // an older broker: this row and the later ones keep no record
    if (!r.presence()) continue;
    try {
      // Filled apart from the row and moved in only after all three fields were read, so a row
      // never holds half a record.
      LinkLossRecord record;
      record.count = r.u32();
      record.lastAt = r.date();
      record.lastReason = r.string();
      row.lastLinkLoss = std::move(record);
    } catch (const PellixProtocolError&) {
      // A damaged block leaves its row without a record; the next block is read from here.
    }
  }
  return m;
}

M::BusMode readBusMode(ByteReader& r) {
  M::BusMode m;
  m.handle = r.u64();
  m.mode = r.mode();
  if (r.atEnd()) return m;
  if (r.presence()) m.bitrate = r.bitrate();
  if (r.atEnd()) return m;
  if (r.presence()) m.bitTiming = r.bitTiming();
  return m;
}

M::BusHealthList readBusHealthList(ByteReader& r) {
  M::BusHealthList m;
  const std::size_t n = r.u16();
  m.entries.reserve(std::min(n, r.remaining() / 12));
  for (std::size_t i = 0; i < n; ++i) m.entries.push_back(r.busHealthEntry());
  return m;
}

// Has a case for every enumerator and no default, so compiler switch warnings can point out a tag
// added without a reader. Cases without a body read nothing, and each return converts to
// PellixMessage through its constructor template.
PellixMessage readBody(PellixMessageTag tag, ByteReader& r) {
  switch (tag) {
    case PellixMessageTag::hello: return readHello(r);
    case PellixMessageTag::watchDevices: return M::WatchDevices{};
    case PellixMessageTag::openChannel: return readOpenChannel(r);
    case PellixMessageTag::start: return M::Start{};
    case PellixMessageTag::stop: return M::Stop{};
    case PellixMessageTag::send: return readSend(r);
    case PellixMessageTag::setFilters: return M::SetFilters{r.filters()};
    case PellixMessageTag::requestStatistics: return M::RequestStatistics{};
    case PellixMessageTag::close: return M::Close{};
    case PellixMessageTag::addVirtualBus: return M::AddVirtualBus{r.string()};
    case PellixMessageTag::removeVirtualBus: return M::RemoveVirtualBus{r.string()};
    case PellixMessageTag::listVirtualBuses: return M::ListVirtualBuses{};
    case PellixMessageTag::addRemoteBus: return M::AddRemoteBus{r.remoteBus()};
    case PellixMessageTag::removeRemoteBus: return M::RemoveRemoteBus{r.string()};
    case PellixMessageTag::listRemoteBuses: return M::ListRemoteBuses{};
    case PellixMessageTag::listBusStatus: return M::ListBusStatus{};
    case PellixMessageTag::listBusHealth: return M::ListBusHealth{};
    case PellixMessageTag::helloAck: return readHelloAck(r);
    case PellixMessageTag::deviceEvent: return readDeviceEvent(r);
    case PellixMessageTag::event: return readEvent(r);
    case PellixMessageTag::statistics: return M::Statistics{r.statistics()};
    case PellixMessageTag::error: return M::Error{r.canError()};
    case PellixMessageTag::virtualBusList: return readVirtualBusList(r);
    case PellixMessageTag::ok: return M::Ok{};
    case PellixMessageTag::remoteBusList: return readRemoteBusList(r);
    case PellixMessageTag::busStatusList: return readBusStatusList(r);
    case PellixMessageTag::busMode: return readBusMode(r);
    case PellixMessageTag::busHealthList: return readBusHealthList(r);
    case PellixMessageTag::transmitter: return M::Transmitter{r.transmitter()};
  }
  throw PellixProtocolError::unknownTag(static_cast<std::uint8_t>(tag));
}

// Must cover exactly the enumerators of PellixMessageTag: 17 and 128 pass, 18 and 127 do not. A
// new tag needs its place in these ranges as well as a PELLIX_TAG line, a case in readBody and, if
// it has fields, a body overload.
bool isTag(std::uint8_t byte) { return (byte >= 1 && byte <= 17) || (byte >= 128 && byte <= 139); }

}  // namespace

PellixMessageTag PellixMessage::tag() const noexcept {
  return std::visit([](const auto& m) { return TagOf<std::remove_cvref_t<decltype(m)>>::tag; }, value);
}

const char* PellixMessage::name() const noexcept {
  return std::visit([](const auto& m) { return TagOf<std::remove_cvref_t<decltype(m)>>::name; }, value);
}

void PellixMessage::encode(std::vector<std::uint8_t>& out) const {
  // Bytes already in the vector belong to the caller. appendFrame, for one, has put 4 header bytes
  // there, so a failed encoding is cut back to this size and not to zero.
  const std::size_t start = out.size();
  try {
    ByteWriter w(out);
    w.u8(static_cast<std::uint8_t>(tag()));
    // Overload resolution prefers the exact overloads to the empty template. A case with fields
    // but no overload of its own would still compile and go out as its tag alone.
    std::visit([&](const auto& m) { body(w, m); }, value);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

std::vector<std::uint8_t> PellixMessage::encoded() const {
  std::vector<std::uint8_t> out;
  encode(out);
  return out;
}

PellixMessage PellixMessage::decode(std::span<const std::uint8_t> bytes) {
  ByteReader r(bytes);
  const std::uint8_t tag = r.u8();
  if (!isTag(tag)) throw PellixProtocolError::unknownTag(tag);
  // The reader's position is not compared with the end afterwards, which is what lets a body with
  // extra fields at its end decode.
  return readBody(static_cast<PellixMessageTag>(tag), r);
}

}  // namespace PellixProtocol
