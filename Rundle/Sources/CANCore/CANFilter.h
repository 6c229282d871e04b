#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CANCore/CANFrame.h"

namespace CANCore {

/// The error of the filter text syntax. `description()` is
/// "invalid filter '<spec>': <reason>".
struct CANFilterParseError {
  std::string spec;    ///< the text as given, before trimming
  std::string reason;  ///< e.g. "expected hexadecimal id"

  std::string description() const;

  friend bool operator==(const CANFilterParseError&, const CANFilterParseError&) = default;
};

/// The exception that carries a `CANFilterParseError`; `what()` is its description.
class CANFilterParseException : public std::exception {
 public:
  explicit CANFilterParseException(CANFilterParseError error);
  const CANFilterParseError& error() const noexcept { return error_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  CANFilterParseError error_;
  std::string message_;
};

/// One acceptance filter.
struct CANFilter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool extended = false;  ///< applies to extended frames; false: to standard frames
  bool inverted = false;  ///< passes what does not match

  /// Exactly one identifier: mask 0x7FF (standard) or 0x1FFFFFFF (extended), not inverted.
  static CANFilter exact(std::uint32_t id, bool extended = false) noexcept;

  /// A frame of the other format gives `inverted`; otherwise (id & mask) == (filter id & mask),
  /// negated when inverted.
  bool matches(const CANFrame& frame) const noexcept {
    if (frame.isExtended != extended) return inverted;
    const bool hit = (frame.id & mask) == (id & mask);
    return inverted ? !hit : hit;
  }

  /// Reads one filter: [blanks] [x|X] id [(:|~) mask] [blanks], hexadecimal with optional 0x.
  /// Throws CANFilterParseException.
  static CANFilter fromSpec(std::string_view spec);
  /// Reads a comma-separated list; empty pieces are skipped; the first bad piece throws.
  static std::vector<CANFilter> parse(std::string_view text);

  friend bool operator==(const CANFilter&, const CANFilter&) = default;
};

/// A list of filters shared between threads. Replaced whole, never edited in place.
class CANFilterBox {
 public:
  CANFilterBox() = default;
  CANFilterBox(const CANFilterBox&) = delete;
  CANFilterBox& operator=(const CANFilterBox&) = delete;

  void set(std::vector<CANFilter> filters);
  std::vector<CANFilter> current() const;
  /// True when the list is empty or any filter matches, first match wins. Does not allocate.
  bool passes(const CANFrame& frame) const noexcept;

 private:
  mutable std::mutex mutex_;
  std::vector<CANFilter> filters_;
  std::atomic<bool> passesAll_{true};  // the list is empty: no lock needed to say so
};

}  // namespace CANCore
