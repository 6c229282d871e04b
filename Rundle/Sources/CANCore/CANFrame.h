#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace CANCore {

/// The controller's error state.
enum class CANBusState { active, warning, passive, busOff };

/// The bus mode a channel runs in.
enum class CANMode { normal, listenOnly, loopback };

/// The mode as messages name it: "normal", "listen-only", "loopback" (never translated).
std::string_view description(CANMode mode) noexcept;
/// Case names, for programs that print the enumerations: "active", "listenOnly", ...
std::string_view caseName(CANBusState state) noexcept;
std::string_view caseName(CANMode mode) noexcept;

/// A frame's payload: an inline buffer of at most 64 bytes. Anything beyond 64 bytes given to a
/// constructor or `assign` is dropped; `push_back` and `resize` ignore requests beyond 64.
class CANPayload {
 public:
  static constexpr std::size_t capacity = 64;

  CANPayload() = default;
  CANPayload(std::initializer_list<std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  CANPayload(std::span<const std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  CANPayload(const std::vector<std::uint8_t>& bytes) { assign(bytes.begin(), bytes.end()); }
  template <class It>
  CANPayload(It first, It last) { assign(first, last); }

  template <class It>
  void assign(It first, It last) {
    size_ = 0;
    for (; first != last && size_ < capacity; ++first) bytes_[size_++] = static_cast<std::uint8_t>(*first);
  }
  void assign(std::span<const std::uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* begin() const noexcept { return bytes_.data(); }
  const std::uint8_t* end() const noexcept { return bytes_.data() + size_; }
  std::uint8_t* begin() noexcept { return bytes_.data(); }
  std::uint8_t* end() noexcept { return bytes_.data() + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return bytes_[i]; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return {bytes_.data(), size_}; }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

  /// Keeps the first `n` bytes (n <= size); larger requests grow with zero bytes up to 64.
  void resize(std::size_t n) noexcept {
    n = std::min(n, capacity);
    for (std::size_t i = size_; i < n; ++i) bytes_[i] = 0;
    size_ = static_cast<std::uint8_t>(n);
  }
  void truncate(std::size_t n) noexcept {
    if (n < size_) size_ = static_cast<std::uint8_t>(n);
  }
  /// Appends one byte; false (and nothing changes) when the buffer already holds 64 bytes.
  bool push_back(std::uint8_t byte) noexcept {
    if (size_ >= capacity) return false;
    bytes_[size_++] = byte;
    return true;
  }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const CANPayload& a, const CANPayload& b) noexcept {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::array<std::uint8_t, capacity> bytes_{};
  std::uint8_t size_ = 0;
};

/// One classic CAN or CAN FD frame.
struct CANFrame {
  /// The bit-stuffing assumption used when a frame's length on the wire is counted.
  enum class StuffingModel { none, worstCase };

  std::uint32_t id = 0;              ///< stored as given, never masked
  bool isExtended = false;
  bool isRemote = false;
  bool isFD = false;
  bool bitrateSwitch = false;
  bool errorStateIndicator = false;
  CANPayload data;
  std::optional<std::uint64_t> timestamp;        ///< device time, microseconds
  std::optional<std::uint64_t> sharedTimestamp;  ///< common time base, microseconds
  bool isTransmit = false;
  std::optional<std::uint32_t> transmitterID;

  CANFrame() = default;
  /// Builds a frame from every member. Keeps the first 64 data bytes of an FD frame and the first
  /// 8 of a classic one; nothing else is checked or changed.
  CANFrame(std::uint32_t id, bool isExtended = false, bool isRemote = false, bool isFD = false,
           bool bitrateSwitch = false, bool errorStateIndicator = false, CANPayload data = {},
           std::optional<std::uint64_t> timestamp = std::nullopt,
           std::optional<std::uint64_t> sharedTimestamp = std::nullopt, bool isTransmit = false,
           std::optional<std::uint32_t> transmitterID = std::nullopt);

  /// The sixteen CAN FD data lengths indexed by the 4-bit length code.
  static constexpr std::array<int, 16> fdDataLengths{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

  /// 0 for a remote frame, else the number of data bytes.
  int length() const noexcept;
  /// "123s [2] 01 A2", "00000123x [RTR]".
  std::string description() const;
  /// The frame as aligned columns: identifier (w wide), length (4 wide), data. A negative width
  /// is taken as 0.
  std::string tabular(int idColumnWidth) const;
  /// The frame's length on the wire in bits.
  int busBitCount(StuffingModel stuffing) const noexcept;

  friend bool operator==(const CANFrame&, const CANFrame&) = default;
};

std::string_view caseName(CANFrame::StuffingModel model) noexcept;

/// One controller status report. Every optional member starts absent.
struct CANStatusEvent {
  enum class Kind { error, errorCounters, timestamp, housekeeping };
  enum class ErrorKind { acknowledgement, bit, stuff, form, crc, arbitrationLost, unspecified };

  Kind kind = Kind::housekeeping;
  std::optional<CANBusState> busState;
  std::optional<std::int64_t> rxErrors;
  std::optional<std::int64_t> txErrors;
  bool receiveOverrun = false;
  std::optional<ErrorKind> errorKind;
  std::optional<bool> errorOnTransmit;
  std::optional<double> busLoad;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::uint64_t> sharedTimestamp;
  std::optional<std::string> notice;

  CANStatusEvent() = default;
  /// Stores every member as given.
  CANStatusEvent(Kind kind, std::optional<CANBusState> busState = std::nullopt,
                 std::optional<std::int64_t> rxErrors = std::nullopt, std::optional<std::int64_t> txErrors = std::nullopt,
                 bool receiveOverrun = false, std::optional<ErrorKind> errorKind = std::nullopt,
                 std::optional<bool> errorOnTransmit = std::nullopt, std::optional<double> busLoad = std::nullopt,
                 std::optional<std::uint64_t> timestamp = std::nullopt,
                 std::optional<std::uint64_t> sharedTimestamp = std::nullopt,
                 std::optional<std::string> notice = std::nullopt);

  /// A notice: kind `housekeeping`, only `notice` set.
  static CANStatusEvent makeNotice(std::string text);

  friend bool operator==(const CANStatusEvent&, const CANStatusEvent&) = default;
};

std::string_view caseName(CANStatusEvent::Kind kind) noexcept;
std::string_view caseName(CANStatusEvent::ErrorKind kind) noexcept;

/// What a channel delivers: a frame or a status event.
using CANEvent = std::variant<CANFrame, CANStatusEvent>;

/// Options of one transmission, held in an 8-bit raw value.
struct CANSendOptions {
  std::uint8_t rawValue = 0;

  static constexpr CANSendOptions loopback() noexcept { return CANSendOptions{1}; }

  constexpr bool isEmpty() const noexcept { return rawValue == 0; }
  constexpr bool contains(CANSendOptions o) const noexcept { return (rawValue & o.rawValue) == o.rawValue; }
  constexpr void insert(CANSendOptions o) noexcept { rawValue = static_cast<std::uint8_t>(rawValue | o.rawValue); }
  constexpr void remove(CANSendOptions o) noexcept {
    rawValue = static_cast<std::uint8_t>(rawValue & ~o.rawValue);
  }
  constexpr CANSendOptions unionWith(CANSendOptions o) const noexcept {
    return CANSendOptions{static_cast<std::uint8_t>(rawValue | o.rawValue)};
  }
  constexpr CANSendOptions intersection(CANSendOptions o) const noexcept {
    return CANSendOptions{static_cast<std::uint8_t>(rawValue & o.rawValue)};
  }
  friend constexpr CANSendOptions operator|(CANSendOptions a, CANSendOptions b) noexcept { return a.unionWith(b); }
  friend constexpr CANSendOptions operator&(CANSendOptions a, CANSendOptions b) noexcept {
    return a.intersection(b);
  }
  friend constexpr bool operator==(CANSendOptions, CANSendOptions) = default;
};

}  // namespace CANCore
