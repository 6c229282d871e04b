/*
 * Builds frames and status events, writes them as text and counts a frame's bits on the bus. The
 * two text layouts share the helpers for hexadecimal, decimal and payload bytes but pad the
 * identifier differently. The enumeration names are fixed English strings with static lifetime, so
 * the returned views stay valid.
 */
#include "CANCore/CANFrame.h"

#include <charconv>

namespace CANCore {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Digits are collected lowest first and written out in reverse after the zero padding: 0x1A with
// three digits gives "01A". The width is a minimum, so larger values are not cut. Eight characters
// hold any 32-bit value.
void appendHex(std::string& out, std::uint32_t value, int minDigits) {
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (int i = n; i < minDigits; ++i) out.push_back('0');
  while (n > 0) out.push_back(buffer[--n]);
}

void appendDecimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  // The largest 64-bit value has 20 digits, so the conversion fits the buffer and its error code
  // needs no check.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void appendBytes(std::string& out, const CANPayload& data) {
  bool first = true;
  for (std::uint8_t byte : data) {
    if (!first) out.push_back(' ');
    first = false;
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
}

// Text that is too long loses its right end, so a narrow identifier column in `tabular` drops the
// 'x' or 's' marker first.
void fitColumn(std::string& column, std::size_t width) {
  if (column.size() > width)
    column.resize(width);
  else
    column.append(width - column.size(), ' ');
}

}  // namespace

std::string_view description(CANMode mode) noexcept {
  switch (mode) {
    case CANMode::normal: return "normal";
    case CANMode::listenOnly: return "listen-only";
    case CANMode::loopback: return "loopback";
  }
  // Reached only by a value outside the enumeration, such as one cast from an integer. The other
  // name functions that use a switch fall back in the same way.
  return "normal";
}

std::string_view caseName(CANMode mode) noexcept {
  switch (mode) {
    case CANMode::normal: return "normal";
    case CANMode::listenOnly: return "listenOnly";
    case CANMode::loopback: return "loopback";
  }
  return "normal";
}

std::string_view caseName(CANBusState state) noexcept {
  switch (state) {
    case CANBusState::active: return "active";
    case CANBusState::warning: return "warning";
    case CANBusState::passive: return "passive";
    case CANBusState::busOff: return "busOff";
  }
  return "active";
}

std::string_view caseName(CANFrame::StuffingModel model) noexcept {
  return model == CANFrame::StuffingModel::none ? "none" : "worstCase";
}

std::string_view caseName(CANStatusEvent::Kind kind) noexcept {
  switch (kind) {
    case CANStatusEvent::Kind::error: return "error";
    case CANStatusEvent::Kind::errorCounters: return "errorCounters";
    case CANStatusEvent::Kind::timestamp: return "timestamp";
    case CANStatusEvent::Kind::housekeeping: return "housekeeping";
  }
  return "housekeeping";
}

std::string_view caseName(CANStatusEvent::ErrorKind kind) noexcept {
  switch (kind) {
    case CANStatusEvent::ErrorKind::acknowledgement: return "acknowledgement";
    case CANStatusEvent::ErrorKind::bit: return "bit";
    case CANStatusEvent::ErrorKind::stuff: return "stuff";
    case CANStatusEvent::ErrorKind::form: return "form";
    case CANStatusEvent::ErrorKind::crc: return "crc";
    case CANStatusEvent::ErrorKind::arbitrationLost: return "arbitrationLost";
    case CANStatusEvent::ErrorKind::unspecified: return "unspecified";
  }
  return "unspecified";
}

CANFrame::CANFrame(std::uint32_t id, bool isExtended, bool isRemote, bool isFD, bool bitrateSwitch,
                   bool errorStateIndicator, CANPayload data, std::optional<std::uint64_t> timestamp,
                   std::optional<std::uint64_t> sharedTimestamp, bool isTransmit,
                   std::optional<std::uint32_t> transmitterID)
    : id(id),
      isExtended(isExtended),
      isRemote(isRemote),
      isFD(isFD),
      bitrateSwitch(bitrateSwitch),
      errorStateIndicator(errorStateIndicator),
      data(data),
      timestamp(timestamp),
      sharedTimestamp(sharedTimestamp),
      isTransmit(isTransmit),
      transmitterID(transmitterID) {
  // The parameter hides the member of the same name, so `this->` is needed: plain `data` would
  // shorten the parameter after it was already copied. A shorter payload is left alone, and an FD
  // length is not rounded to one of the `fdDataLengths`.
  this->data.truncate(isFD ? 64 : 8);
}

// A remote frame may still hold bytes in `data`; they are not counted here, printed, or included
// in the bit count.
int CANFrame::length() const noexcept { return isRemote ? 0 : static_cast<int>(data.size()); }

std::string CANFrame::description() const {
  std::string out;
  // The longest head, "1FFFFFFFx [64] ", has 15 characters and each byte takes at most three more,
  // so an identifier of up to eight digits needs no second allocation.
  out.reserve(16 + data.size() * 3);
  appendHex(out, id, isExtended ? 8 : 3);
  out.push_back(isExtended ? 'x' : 's');
  if (isRemote) {
    out += " [RTR]";
    return out;
  }
  out += " [";
  appendDecimal(out, data.size());
  out += "] ";
  appendBytes(out, data);
  return out;
}

// The identifier is not zero-padded here: 0x12 prints as "12s", where `description` gives "012s".
// The column is then filled with blanks on the right.
std::string CANFrame::tabular(int idColumnWidth) const {
  const std::size_t width = idColumnWidth < 0 ? 0 : static_cast<std::size_t>(idColumnWidth);
  std::string idColumn;
  appendHex(idColumn, id, 1);
  idColumn.push_back(isExtended ? 'x' : 's');
  fitColumn(idColumn, width);

  std::string lengthColumn;
  if (isRemote) {
    lengthColumn = "[R]";
  } else {
    lengthColumn = "[";
    appendDecimal(lengthColumn, data.size());
    lengthColumn += "]";
  }
  // "[64]" fills the four characters exactly, while "[8]" and "[R]" get one blank, so the data
  // column starts at the same place in every row of equal identifier width.
  fitColumn(lengthColumn, 4);

  std::string out = idColumn;
  out.push_back(' ');
  out += lengthColumn;
  out.push_back(' ');
  if (!isRemote) appendBytes(out, data);
  return out;
}

// Counts bits, not time: `bitrateSwitch` has no influence, although the two phases of an FD frame
// may run at different speeds.
int CANFrame::busBitCount(StuffingModel stuffing) const noexcept {
  const int n = isRemote ? 0 : static_cast<int>(data.size());
  const bool worst = stuffing == StuffingModel::worstCase;
  if (!isFD) {
    const int fixed = isExtended ? 67 : 47;
    int bits = fixed + 8 * n;
    if (worst) {
      // A stuff bit follows five equal bits and itself counts toward the next run, so the worst
      // case is one after the first five bits and then one per four. A standard frame with 8 bytes
      // has 98 stuffable bits, adding 97 / 4 = 24 to 111, which makes 135.
      const int stuffable = (isExtended ? 54 : 34) + 8 * n;
      bits += (stuffable - 1) / 4;
    }
    return bits;
  }
  const int g = 8 * n + (isExtended ? 42 : 22);
  // CAN FD uses a longer checksum above 16 data bytes. This part is the same under both stuffing
  // models; the worst case adds bits for `g` only. A standard frame with 16 bytes gives 150 + 34 =
  // 184, or 221 with 37 stuff bits.
  const int crc = n > 16 ? 38 : 34;
  int bits = g + crc;
  if (worst) bits += (g - 1) / 4;
  return bits;
}

CANStatusEvent::CANStatusEvent(Kind kind, std::optional<CANBusState> busState, std::optional<std::int64_t> rxErrors,
                               std::optional<std::int64_t> txErrors, bool receiveOverrun,
                               std::optional<ErrorKind> errorKind, std::optional<bool> errorOnTransmit,
                               std::optional<double> busLoad, std::optional<std::uint64_t> timestamp,
                               std::optional<std::uint64_t> sharedTimestamp, std::optional<std::string> notice)
    : kind(kind),
      busState(busState),
      rxErrors(rxErrors),
      txErrors(txErrors),
      receiveOverrun(receiveOverrun),
      errorKind(errorKind),
      errorOnTransmit(errorOnTransmit),
      busLoad(busLoad),
      timestamp(timestamp),
      sharedTimestamp(sharedTimestamp),
      notice(std::move(notice)) {}

CANStatusEvent CANStatusEvent::makeNotice(std::string text) {
  CANStatusEvent event;
  event.kind = Kind::housekeeping;
  event.notice = std::move(text);
  return event;
}

}  // namespace CANCore
