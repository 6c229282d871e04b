/*
 * Turns filter text into acceptance filters and holds the list that frames are tested against. A
 * list is split at commas, and each non-blank piece is read as an optional extended marker, an
 * identifier and an optional mask; a piece that cannot be read throws an exception carrying the
 * text and a reason. The box swaps its list under a mutex and mirrors its emptiness in an atomic
 * flag, so that testing a frame against an empty list normally takes no lock.
 */
#include "CANCore/CANFilter.h"

#include <array>

namespace CANCore {

namespace {

constexpr std::uint32_t kStandardLimit = 0x7FF;
constexpr std::uint32_t kExtendedLimit = 0x1FFFFFFF;

// Tab and the Unicode space separators (general category Zs) in UTF-8; line breaks are not
// white space here.
constexpr std::array<std::string_view, 18> kSpaces{
    "\t",           " ",            "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The result is a view into the caller's text, not a copy. Each round removes one space and starts
// the table over, because the entries differ in byte length and may follow one another in any
// order.
std::string_view trimmed(std::string_view text) {
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
        break;
      }
    }
  }
  // The first loop can end with the flag false, which would skip this one and leave trailing
  // spaces in place.
  changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
        break;
      }
    }
  }
  return text;
}

// Hexadecimal with an optional 0x/0X prefix, then one optional sign and one or more digits; the
// value must fit 32 bits, and a minus sign is accepted only for zero.
std::optional<std::uint32_t> readHex(std::string_view text) {
  // The prefix goes before the sign, so "0x-0" reads as 0 while "-0x0" fails at the 'x'. A bare
  // "0x" leaves nothing and is refused.
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    value = value * 16 + digit;
    // Testing after every digit keeps the value below 2^32 before the next multiplication, so
    // digit strings of any length cannot overflow the 64-bit value. Leading zeros do no harm.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string upperHex(std::uint32_t value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The loop body runs once even for zero, which gives "0" and not an empty string.
  do {
    out.insert(out.begin(), digits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return out;
}

// Copies the view into the error, since the exception may outlive the caller's text. As this never
// returns, callers may dereference their optional right after the check.
[[noreturn]] void fail(std::string_view spec, std::string reason) {
  throw CANFilterParseException(CANFilterParseError{std::string(spec), std::move(reason)});
}

}  // namespace

std::string CANFilterParseError::description() const { return "invalid filter '" + spec + "': " + reason; }

// The message is built from `error_`, so that member must stay declared before `message_`. Storing
// it keeps the pointer from `what()` valid as long as the exception lives.
CANFilterParseException::CANFilterParseException(CANFilterParseError error)
    : error_(std::move(error)), message_(error_.description()) {}

// The id is not range-checked. Bits above the mask are ignored when matching: a standard filter
// for 0x923 compares as 0x123.
CANFilter CANFilter::exact(std::uint32_t id, bool extended) noexcept {
  return CANFilter{id, extended ? kExtendedLimit : kStandardLimit, extended, false};
}

// For example, "123:7F0" passes standard ids 0x120 to 0x12F, and "123~7F0" passes the rest. Errors
// quote `spec` as received, which is the trimmed piece when `parse` calls.
CANFilter CANFilter::fromSpec(std::string_view spec) {
  std::string_view text = trimmed(spec);
  if (text.empty()) fail(spec, "empty filter");

  bool extended = false;
  // 'x' is no hexadecimal digit, so it cannot be mistaken for part of the id; "0x123" starts with
  // '0' and stays standard. Blanks after the marker are not trimmed, so "x 123" fails.
  if (text.front() == 'x' || text.front() == 'X') {
    extended = true;
    text.remove_prefix(1);
  }

  bool inverted = false;
  std::string_view idText = text;
  std::optional<std::string_view> maskText;
  // The first separator splits the text; a second one ends up in the mask text and makes it
  // unreadable. "123:" is an error too, not a filter with the default mask.
  if (const auto separator = text.find_first_of(":~"); separator != std::string_view::npos) {
    idText = text.substr(0, separator);
    maskText = text.substr(separator + 1);
    inverted = text[separator] == '~';
  }

  const std::optional<std::uint32_t> id = readHex(idText);
  if (!id) fail(spec, "expected hexadecimal id");

  const std::uint32_t limit = extended ? kExtendedLimit : kStandardLimit;
  std::uint32_t mask = limit;
  if (maskText) {
    const std::optional<std::uint32_t> parsedMask = readHex(*maskText);
    if (!parsedMask) fail(spec, "expected hexadecimal mask");
    mask = *parsedMask;
  }

  const std::string bits = extended ? "29" : "11";
  // When both values are too large the id is the one reported: "800" gives "id 0x800 exceeds
  // 11-bit range".
  if (*id > limit) fail(spec, "id 0x" + upperHex(*id) + " exceeds " + bits + "-bit range");
  if (mask > limit) fail(spec, "mask 0x" + upperHex(mask) + " exceeds " + bits + "-bit range");

  return CANFilter{*id, mask, extended, inverted};
}

std::vector<CANFilter> CANFilter::parse(std::string_view text) {
  std::vector<CANFilter> filters;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trimmed(text.substr(0, comma));
    if (!piece.empty()) filters.push_back(fromSpec(piece));
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filters;
}

void CANFilterBox::set(std::vector<CANFilter> filters) {
  std::lock_guard lock(mutex_);
  filters_.swap(filters);
  // Stored while the lock is held, so that concurrent calls cannot leave the flag and the list in
  // disagreement.
  passesAll_.store(filters_.empty(), std::memory_order_release);
  // The old list is destroyed after the lock is released (when `filters` leaves scope).
}

std::vector<CANFilter> CANFilterBox::current() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

bool CANFilterBox::passes(const CANFrame& frame) const noexcept {
  if (passesAll_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mutex_);
  // The list may have been emptied between the flag test and the lock; the loop alone would then
  // reject the frame.
  if (filters_.empty()) return true;
  for (const CANFilter& filter : filters_)
    if (filter.matches(frame)) return true;
  return false;
}

}  // namespace CANCore
