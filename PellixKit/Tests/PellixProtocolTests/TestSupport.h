/*
 * Turns hex text into bytes and back, and wraps decoding so that tests can state their input as
 * hex and compare the error raised as a value. Text goes through bytes() into
 * PellixMessage::decode, while hex() leads the other way, for comparisons and failure output. The
 * PrintTo overloads stand in the namespace of the types they print, because GoogleTest finds them
 * by argument-dependent lookup.
 */
#pragma once
// Small helpers shared by the protocol tests.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "PellixProtocol/Message.h"
#include "PellixProtocol/PellixProtocolError.h"

namespace PellixProtocolTests {

// "01 02 0A" (blanks, commas and '|' are ignored) -> bytes.
inline std::vector<std::uint8_t> bytes(std::string_view hexText) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 between pairs. Skipped characters leave it alone, so "0
  // 1" reads as the single byte 01.
  int high = -1;
  for (char c : hexText) {
    if (c == ' ' || c == ',' || c == '|' || c == '\n') continue;
    // The cast matters: passing a negative char to the <cctype> functions is undefined.
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex");
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  // Room for a blank, two digits and the terminating zero.
  char b[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", data[i]);
    out += b;
  }
  return out;
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The error a decode raises, or nothing when it succeeds.
inline std::optional<PellixProtocol::PellixProtocolError> decodeError(const std::vector<std::uint8_t>& data) {
  // Any other exception type passes through and fails the calling test.
  try {
    (void)PellixProtocol::PellixMessage::decode(data);
  } catch (const PellixProtocol::PellixProtocolError& error) {
    return error;
  }
  return std::nullopt;
}

inline PellixProtocol::PellixMessage decodeHex(std::string_view hexText) {
  return PellixProtocol::PellixMessage::decode(bytes(hexText));
}

}  // namespace PellixProtocolTests

namespace PellixProtocol {
inline void PrintTo(const PellixProtocolError& error, std::ostream* os) { *os << error.description(); }
inline void PrintTo(const PellixMessage& message, std::ostream* os) {
  *os << message.name();
  // Tests also build messages that the encoder refuses; printing one must not throw out of the
  // failure report.
  try {
    *os << " [" << PellixProtocolTests::hex(message.encoded()) << "]";
  } catch (const std::exception&) {
    *os << " [unencodable]";
  }
}
}  // namespace PellixProtocol
