#pragma once
// One message of the broker's socket protocol and its binary encoding: a one-byte tag, then a
// big-endian body. Tags 1-17 travel from a client to the broker, 128-139 from the broker to a
// client; the codec itself accepts every message in both directions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "CANCore/CANBitTiming.h"
#include "CANCore/CANBitrate.h"
#include "CANCore/CANChannelStats.h"
#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFilter.h"
#include "CANCore/CANFrame.h"
#include "PellixProtocol/Payloads.h"
#include "PellixProtocol/PellixProtocolError.h"

namespace PellixProtocol {

enum class PellixMessageTag : std::uint8_t {
  // client to broker
  hello = 1,
  watchDevices = 2,
  openChannel = 3,
  start = 4,
  stop = 5,
  send = 6,
  setFilters = 7,
  requestStatistics = 8,
  close = 9,
  addVirtualBus = 10,
  removeVirtualBus = 11,
  listVirtualBuses = 12,
  addRemoteBus = 13,
  removeRemoteBus = 14,
  listRemoteBuses = 15,
  listBusStatus = 16,
  listBusHealth = 17,
  // broker to client
  helloAck = 128,
  deviceEvent = 129,
  event = 130,
  statistics = 131,
  error = 132,
  virtualBusList = 133,
  ok = 134,
  remoteBusList = 135,
  busStatusList = 136,
  busMode = 137,
  busHealthList = 138,
  transmitter = 139,
};

// A message is one of the cases below, held in `value`. Build one from its case:
//   PellixMessage m = PellixMessage::Hello{0x0208, "dump"};
//   if (auto* ack = m.get_if<PellixMessage::HelloAck>()) ...
struct PellixMessage {
  // --- client to broker ---
  struct Hello {  // tag 1
    std::uint16_t version = 0;  // a ProtocolVersion in its 16-bit wire form
    std::string clientName;     // read as "" when missing or unreadable
    bool operator==(const Hello&) const = default;
  };
  struct WatchDevices {  // tag 2
    bool operator==(const WatchDevices&) const = default;
  };
  struct OpenChannel {  // tag 3
    std::uint64_t handle = 0;
    bool echoesOwnSends = false;  // read as false when missing
    bool operator==(const OpenChannel&) const = default;
  };
  struct Start {  // tag 4
    bool operator==(const Start&) const = default;
  };
  struct Stop {  // tag 5
    bool operator==(const Stop&) const = default;
  };
  struct Send {  // tag 6
    CANCore::CANFrame frame;
    CANCore::CANSendOptions options;  // every bit is carried
    bool operator==(const Send&) const = default;
  };
  struct SetFilters {  // tag 7; an empty list clears the filters
    std::vector<CANCore::CANFilter> filters;
    bool operator==(const SetFilters&) const = default;
  };
  struct RequestStatistics {  // tag 8
    bool operator==(const RequestStatistics&) const = default;
  };
  struct Close {  // tag 9
    bool operator==(const Close&) const = default;
  };
  struct AddVirtualBus {  // tag 10
    std::string name;
    bool operator==(const AddVirtualBus&) const = default;
  };
  struct RemoveVirtualBus {  // tag 11
    std::string name;
    bool operator==(const RemoveVirtualBus&) const = default;
  };
  struct ListVirtualBuses {  // tag 12
    bool operator==(const ListVirtualBuses&) const = default;
  };
  struct AddRemoteBus {  // tag 13
    RemoteBusSummary bus;
    bool operator==(const AddRemoteBus&) const = default;
  };
  struct RemoveRemoteBus {  // tag 14
    std::string name;
    bool operator==(const RemoveRemoteBus&) const = default;
  };
  struct ListRemoteBuses {  // tag 15
    bool operator==(const ListRemoteBuses&) const = default;
  };
  struct ListBusStatus {  // tag 16
    bool operator==(const ListBusStatus&) const = default;
  };
  struct ListBusHealth {  // tag 17
    bool operator==(const ListBusHealth&) const = default;
  };

  // --- broker to client ---
  struct HelloAck {  // tag 128
    std::uint16_t version = 0;
    std::uint64_t sessionID = 0;         // 0 from a broker that leaves it out
    double sessionStart = distantPast;   // seconds since 1970; distantPast when left out
    std::optional<std::uint32_t> transmitterID;
    bool operator==(const HelloAck&) const = default;
  };
  struct DeviceEvent {  // tag 129
    CANCore::CANDeviceEvent event;
    bool operator==(const DeviceEvent&) const = default;
  };
  // tag 130: a frame (with sharedTimestamp, isTransmit and, for a transmission, transmitterID)
  // or a status event (with sharedTimestamp, errorKind and errorOnTransmit).
  struct Event {
    CANCore::CANEvent event;
    bool operator==(const Event&) const = default;
  };
  struct Statistics {  // tag 131
    std::optional<CANCore::CANChannelStats> stats;
    bool operator==(const Statistics&) const = default;
  };
  struct Error {  // tag 132
    CANCore::CANError error;
    bool operator==(const Error&) const = default;
  };
  struct VirtualBusList {  // tag 133
    std::vector<std::string> names;
    bool operator==(const VirtualBusList&) const = default;
  };
  struct Ok {  // tag 134
    bool operator==(const Ok&) const = default;
  };
  struct RemoteBusList {  // tag 135
    std::vector<RemoteBusSummary> buses;
    bool operator==(const RemoteBusList&) const = default;
  };
  struct BusStatusList {  // tag 136; each row's lastLinkLoss travels in a block after all rows
    std::vector<BusStatus> rows;
    bool operator==(const BusStatusList&) const = default;
  };
  struct BusMode {  // tag 137
    std::uint64_t handle = 0;
    CANCore::CANMode mode = CANCore::CANMode::normal;
    std::optional<CANCore::CANBitrate> bitrate;
    std::optional<CANCore::CANBitTiming> bitTiming;
    bool operator==(const BusMode&) const = default;
  };
  struct BusHealthList {  // tag 138
    std::vector<BusHealthEntry> entries;
    bool operator==(const BusHealthList&) const = default;
  };
  struct Transmitter {  // tag 139
    PellixTransmitter transmitter;
    bool operator==(const Transmitter&) const = default;
  };

  using Value = std::variant<Hello, WatchDevices, OpenChannel, Start, Stop, Send, SetFilters, RequestStatistics,
                             Close, AddVirtualBus, RemoveVirtualBus, ListVirtualBuses, AddRemoteBus,
                             RemoveRemoteBus, ListRemoteBuses, ListBusStatus, ListBusHealth, HelloAck,
                             DeviceEvent, Event, Statistics, Error, VirtualBusList, Ok, RemoteBusList,
                             BusStatusList, BusMode, BusHealthList, Transmitter>;

  Value value;

  // There is no default message: every message is made from one of the cases.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, PellixMessage> && std::is_constructible_v<Value, T &&>)
  PellixMessage(T&& alternative) : value(std::forward<T>(alternative)) {}

  PellixMessageTag tag() const noexcept;
  // The case name, e.g. "helloAck" (for logs and test output).
  const char* name() const noexcept;

  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&value);
  }

  // The tag and the body, every field of the current version. Throws PellixEncodingError (and
  // returns nothing) when a value does not fit its field: a string over 65535 bytes or not valid
  // UTF-8, a list over 65535 entries, a port outside 0...65535, a bit rate or bit-timing value
  // outside 0...4294967295, an error counter outside 32 bits.
  std::vector<std::uint8_t> encoded() const;
  // Appends the encoding to `out`. On PellixEncodingError `out` is left as it was.
  void encode(std::vector<std::uint8_t>& out) const;

  // Decodes the bytes of exactly one message (tag and body). Bytes after the last field this
  // version knows are ignored; the listed trailing fields may be missing. Throws
  // PellixProtocolError; never reads outside `bytes`.
  static PellixMessage decode(std::span<const std::uint8_t> bytes);

  bool operator==(const PellixMessage&) const = default;
};

}  // namespace PellixProtocol
