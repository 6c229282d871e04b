#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "Platform/Cancellation.h"

namespace Platform {

using Bytes = std::vector<std::uint8_t>;

/// Time-outs of the USB transports. Every timed transfer (bulk writes, command reads, control
/// requests) uses `transfer`; tests shorten it.
struct USBTimeouts {
  std::chrono::milliseconds transfer{1000};
  /// How long a look for an answer that is already waiting lasts (Korlan's stale replies).
  std::chrono::milliseconds drain{20};
  friend bool operator==(const USBTimeouts&, const USBTimeouts&) = default;
};

// The seams through which the USB device drivers reach their adapters. Every operation may block
// the calling thread until its transfer completes; every one may run concurrently with any other
// (a send while a receive is pending is the normal case) and with `close()`. Errors are thrown as
// CANCore::CANException; a cancelled receive throws Platform::OperationCancelled.

/// PCAN-USB: a command pipe pair and a message pipe pair.
class USBBulkTransport {
 public:
  virtual ~USBBulkTransport() = default;
  virtual void sendCommand(std::span<const std::uint8_t> data) = 0;
  virtual Bytes receiveCommand(std::size_t maxLength) = 0;
  virtual void sendMessage(std::span<const std::uint8_t> data) = 0;
  /// Waits without time-out for one incoming buffer; a stop request ends it.
  virtual Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) = 0;
  virtual void close() noexcept = 0;
};

/// Korlan USB2CAN: the same shape as USBBulkTransport, plus a look for late command replies.
class KorlanTransport {
 public:
  virtual ~KorlanTransport() = default;
  virtual void sendCommand(std::span<const std::uint8_t> data) = 0;
  virtual Bytes receiveCommand(std::size_t maxLength) = 0;
  /// Takes one command reply that is already waiting (the late answer to an earlier command),
  /// waiting only the short drain time; nothing when none arrives in that time. Other failures
  /// throw as receiveCommand does.
  virtual std::optional<Bytes> receiveStaleCommandReply(std::size_t maxLength) = 0;
  virtual void sendMessage(std::span<const std::uint8_t> data) = 0;
  virtual Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) = 0;
  virtual void close() noexcept = 0;
};

/// gs_usb: vendor control requests plus one bulk pipe each way.
class CANableTransport {
 public:
  virtual ~CANableTransport() = default;
  virtual void controlOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::span<const std::uint8_t> data) = 0;
  virtual Bytes controlIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::size_t length) = 0;
  virtual void sendFrame(std::span<const std::uint8_t> data) = 0;
  virtual Bytes receiveFrame(std::size_t maxLength, std::stop_token stop) = 0;
  virtual void close() noexcept = 0;
};

class LibUSBDevice;

/// The libusb implementation of CANableTransport: bulk OUT 0x02, bulk IN 0x81, control requests on
/// interface 0.
class CANableUSBTransport final : public CANableTransport {
 public:
  /// Opens the first device with this identity (at this location, when given), claims interface 0
  /// (detaching a kernel driver, re-attached on close). Throws CANCore::CANException.
  CANableUSBTransport(std::uint16_t vendorID, std::uint16_t productID, std::optional<std::uint32_t> locationID,
                      USBTimeouts timeouts = {});
  ~CANableUSBTransport() override;

  void controlOut(std::uint8_t request, std::uint16_t value, std::uint16_t index,
                  std::span<const std::uint8_t> data) override;
  Bytes controlIn(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::size_t length) override;
  void sendFrame(std::span<const std::uint8_t> data) override;
  Bytes receiveFrame(std::size_t maxLength, std::stop_token stop) override;
  void close() noexcept override;

 private:
  std::unique_ptr<LibUSBDevice> device_;
  USBTimeouts timeouts_;
};

/// The libusb implementation of USBBulkTransport for PCAN-USB: commands 0x01/0x81, messages
/// 0x02/0x82.
class IOUSBHostTransport final : public USBBulkTransport {
 public:
  IOUSBHostTransport(std::uint16_t vendorID, std::uint16_t productID, std::optional<std::uint32_t> locationID,
                     USBTimeouts timeouts = {});
  ~IOUSBHostTransport() override;

  void sendCommand(std::span<const std::uint8_t> data) override;
  Bytes receiveCommand(std::size_t maxLength) override;
  void sendMessage(std::span<const std::uint8_t> data) override;
  Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) override;
  void close() noexcept override;

 private:
  std::unique_ptr<LibUSBDevice> device_;
  USBTimeouts timeouts_;
};

/// The libusb implementation of KorlanTransport: commands 0x04/0x83, messages 0x02/0x81.
class KorlanUSBTransport final : public KorlanTransport {
 public:
  KorlanUSBTransport(std::uint16_t vendorID, std::uint16_t productID, std::optional<std::uint32_t> locationID,
                     USBTimeouts timeouts = {});
  ~KorlanUSBTransport() override;

  void sendCommand(std::span<const std::uint8_t> data) override;
  Bytes receiveCommand(std::size_t maxLength) override;
  std::optional<Bytes> receiveStaleCommandReply(std::size_t maxLength) override;
  void sendMessage(std::span<const std::uint8_t> data) override;
  Bytes receiveMessage(std::size_t maxLength, std::stop_token stop) override;
  void close() noexcept override;

 private:
  std::unique_ptr<LibUSBDevice> device_;
  USBTimeouts timeouts_;
};

}  // namespace Platform
