/*
 * Merges the device events of several hot-plug monitors into one stream, and lists attached
 * adapters without needing a monitor. A table pairs, for each adapter family, a maker of monitors
 * with a query of what is attached, so both walk the families in the same order. Starting gives
 * each monitor a thread that moves events from its stream into the merged one; stopping goes
 * through monitors, threads and merged stream in that order. One mutex covers the started flag and
 * the list of threads.
 */
#include "Rundle/AnyCANMonitor.h"

#include <functional>
#include <utility>

#include "CANable/CANableMonitor.h"
#include "CANdapter/CANdapterMonitor.h"
#include "CSSCAN/CSSCANMonitor.h"
#include "Korlan/KorlanMonitor.h"
#include "PCANUSB/PCANUSBDevice.h"
#include "PCANUSB/PCANUSBMonitor.h"
#include "Concurrency/AsyncStream.h"
#include "Concurrency/Immortal.h"
#include "Concurrency/Thread.h"

namespace Rundle {

using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;
using CANCore::CANMonitor;

namespace {

/// One adapter family's monitor: how to make it, and what is attached now.
struct DriverMonitor {
  // Makes a new monitor on each call, so two AnyCANMonitor objects built from the table share
  // none.
  std::function<std::shared_ptr<CANMonitor>()> make;
  std::function<std::vector<CANDeviceInfo>()> connectedDevices;
};

template <class Monitor>
DriverMonitor driverMonitor(std::vector<AdapterChannel::USBDeviceID> ids) {
  // Both lambdas keep their own copy of the list, since they outlive the parameter.
  return {[ids] { return std::make_shared<Monitor>(ids); }, [ids] { return Monitor::connectedDevices(ids); }};
}

/// A monitor of one USB identity.
template <class Monitor>
DriverMonitor identityMonitor(std::uint16_t vendor, std::uint16_t product) {
  return {[vendor, product] { return std::make_shared<Monitor>(vendor, product); },
          [vendor, product] { return Monitor::connectedDevices(vendor, product); }};
}

/// The driver monitors, one line per adapter family, in this order: PCAN-USB, CANdapter,
/// Korlan USB2CAN, gs_usb, CSS.
const std::vector<DriverMonitor>& driverTable() {
  // Built on the first call; concurrent first callers wait until it is complete. The CANdapter
  // entry is written out because it takes one vendor with a collection of products, which fits
  // neither helper.
  static const Concurrency::Immortal<std::vector<DriverMonitor>> table(std::vector<DriverMonitor>{
      identityMonitor<PCANUSB::PCANUSBMonitor>(PCANUSB::PCANUSBDevice::usbVendorID, PCANUSB::PCANUSBDevice::usbProductID),
      {[] { return std::make_shared<CANdapter::CANdapterMonitor>(CANdapter::CANdapterMonitor::usbVendorID,
                                                                 CANdapter::CANdapterMonitor::usbProductIDs()); },
       [] {
         return CANdapter::CANdapterMonitor::connectedDevices(CANdapter::CANdapterMonitor::usbVendorID,
                                                              CANdapter::CANdapterMonitor::usbProductIDs());
       }},
      identityMonitor<Korlan::KorlanMonitor>(Korlan::KorlanMonitor::usbVendorID, Korlan::KorlanMonitor::usbProductID),
      driverMonitor<CANable::CANableMonitor>(CANable::CANableMonitor::usbDeviceIDs()),
      driverMonitor<CSSCAN::CSSCANMonitor>(CSSCAN::CSSCANMonitor::usbDeviceIDs()),
  });
  return table.get();
}

}  // namespace

std::vector<std::shared_ptr<CANMonitor>> AnyCANMonitor::driverMonitors() {
  std::vector<std::shared_ptr<CANMonitor>> monitors;
  for (const auto& driver : driverTable()) monitors.push_back(driver.make());
  return monitors;
}

std::vector<CANDeviceInfo> AnyCANMonitor::connectedDevices() {
  std::vector<CANDeviceInfo> devices;
  for (const auto& driver : driverTable()) {
    auto found = driver.connectedDevices();
    devices.insert(devices.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return devices;
}

std::vector<CANDiscoveryHint> AnyCANMonitor::undrivableDeviceHints() {
  return CANDiscoveryHint::classify(USBDeviceScan::attachedDevices(CANDiscoveryHint::recognisedDeviceIDs()));
}

std::optional<CANDiscoveryHint> AnyCANMonitor::discoveryHint(const std::vector<CANDeviceInfo>& devices) {
  if (!devices.empty()) return std::nullopt;
  auto hints = undrivableDeviceHints();
  if (hints.empty()) return std::nullopt;
  // With both an STM32 in DFU mode and a CH340 attached, only the STM32 hint is returned, as
  // classify puts it first.
  return std::move(hints.front());
}

AnyCANMonitor::AnyCANMonitor() : AnyCANMonitor(driverMonitors()) {}

AnyCANMonitor::AnyCANMonitor(std::vector<std::shared_ptr<CANMonitor>> monitors)
    : events_(Concurrency::AsyncStream<CANDeviceEvent>::make(Concurrency::Buffering::newest, eventBufferLimit)),
      monitors_(std::move(monitors)) {}

// The jthreads would stop and join by themselves, but only stop() also stops the driver monitors
// and finishes the stream for its readers.
AnyCANMonitor::~AnyCANMonitor() { stop(); }

std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> AnyCANMonitor::events() { return events_; }

void AnyCANMonitor::start() {
  std::lock_guard guard(lifecycle_);
  // Also true after stop(), so a later start returns here.
  if (started_) return;
  started_ = true;
  for (const auto& monitor : monitors_) {
    // The forwarder holds the driver's stream and the merged one, not this monitor.
    auto source = monitor->events();
    auto target = events_;
    // The thread ends when next gives no event. It takes no lock of this class, so stop() can join
    // it while holding lifecycle_.
    forwarders_.push_back(Concurrency::startThread("pellix.hp.fwd", [source, target](std::stop_token stop) {
      while (auto event = source->next(stop)) target->yield(std::move(*event));
    }));
    monitor->start();
  }
}

void AnyCANMonitor::stop() {
  std::lock_guard guard(lifecycle_);
  started_ = true;  // a stopped monitor is not started again
  for (const auto& monitor : monitors_) monitor->stop();
  // All are asked to stop before the first join, so they wind down side by side.
  for (auto& forwarder : forwarders_) forwarder.request_stop();
  forwarders_.clear();  // joins
  // Comes after the joins, so no forwarder can still yield into the finished stream.
  events_->finish();
}

}  // namespace Rundle
