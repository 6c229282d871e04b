/*
 * Builds byte sequences for the Korlan tests: hex text into bytes, and 21-byte receive messages
 * framed by 0x55 and 0xAA. Frame and status messages keep the type in byte 1, the flags in byte 2
 * and the milliseconds in bytes 16 to 19, high byte first. Single messages can be joined with
 * concat into one longer read.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace KorlanTesting {

/// "11 00 02" -> {0x11, 0x00, 0x02}; blanks anywhere are skipped.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair; -1 means that none is pending. A blank leaves it alone, so "1
  // 1" also gives 0x11.
  int high = -1;
  for (char c : text) {
    if (c == ' ') continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else throw std::invalid_argument("not hex");
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left without its partner is a typing error in the test, so it throws instead of losing
  // half a byte.
  if (high >= 0) throw std::invalid_argument("odd digit count");
  return out;
}

/// One 21-byte receive message of a frame.
inline std::vector<std::uint8_t> rxFrame(std::uint32_t id, std::uint8_t flags, std::vector<std::uint8_t> data,
                                         std::uint32_t millis, std::uint8_t lengthCode = 0xFF) {
  std::vector<std::uint8_t> m(21, 0);
  m[0] = 0x55;
  m[1] = 0;
  m[2] = flags;
  m[3] = static_cast<std::uint8_t>(id >> 24);
  m[4] = static_cast<std::uint8_t>(id >> 16);
  m[5] = static_cast<std::uint8_t>(id >> 8);
  m[6] = static_cast<std::uint8_t>(id);
  // 0xFF stands for "use the real size"; another value lets a test announce a length that differs
  // from the data.
  m[7] = lengthCode == 0xFF ? static_cast<std::uint8_t>(data.size()) : lengthCode;
  // Stops after eight bytes so that longer data cannot run into the timestamp at offset 16. The
  // length byte still gives the full size, 9 for nine bytes.
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) m[8 + i] = data[i];
  m[16] = static_cast<std::uint8_t>(millis >> 24);
  m[17] = static_cast<std::uint8_t>(millis >> 16);
  m[18] = static_cast<std::uint8_t>(millis >> 8);
  m[19] = static_cast<std::uint8_t>(millis);
  m[20] = 0xAA;
  return m;
}

/// One 21-byte status message (type 3) with this status code and error counters.
inline std::vector<std::uint8_t> rxStatus(std::uint8_t code, std::uint8_t txErrors, std::uint8_t rxErrors,
                                          std::uint32_t millis, std::uint8_t type = 3, std::uint8_t flags = 0) {
  std::vector<std::uint8_t> m(21, 0);
  m[0] = 0x55;
  m[1] = type;
  m[2] = flags;
  m[8] = code;
  m[10] = txErrors;
  m[11] = rxErrors;
  m[16] = static_cast<std::uint8_t>(millis >> 24);
  m[17] = static_cast<std::uint8_t>(millis >> 16);
  m[18] = static_cast<std::uint8_t>(millis >> 8);
  m[19] = static_cast<std::uint8_t>(millis);
  m[20] = 0xAA;
  return m;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace KorlanTesting
