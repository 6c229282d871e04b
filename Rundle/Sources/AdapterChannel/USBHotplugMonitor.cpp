#include "AdapterChannel/USBHotplugMonitor.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Concurrency/AsyncStream.h"
#include "Concurrency/Thread.h"
#include "Platform/UDev.h"
#include "Platform/USBIdentity.h"

namespace AdapterChannel {

using CANCore::CANDeviceEvent;
using CANCore::CANDeviceInfo;

bool USBMonitorTable::handles(std::uint16_t vendor, std::uint16_t product) const noexcept {
  for (const auto& id : deviceIDs) {
    if (id.vendor == vendor && id.product == product) return true;
  }
  return false;
}

std::string USBMonitorTable::modelFor(std::uint16_t vendor, std::uint16_t product) const {
  for (const auto& entry : models) {
    if (entry.id.vendor == vendor && entry.id.product == product) return entry.model;
  }
  return model;
}

struct USBHotplugMonitor::State {
  std::mutex lock;  // brief: the fields below
  bool running = false;
  bool stopped = false;
  std::jthread thread;
};

namespace {

std::shared_ptr<Platform::USBDeviceWatcher> makeWatcher(bool serialPorts) {
  using Scope = Platform::USBDeviceWatcher::Scope;
  try {
    return std::make_shared<Platform::USBDeviceWatcher>(serialPorts ? Scope::usbDevicesAndSerialPorts
                                                                    : Scope::usbDevices);
  } catch (const std::runtime_error&) {
    return nullptr;  // without a watcher only the devices attached at start are reported
  }
}

}  // namespace

USBHotplugMonitor::USBHotplugMonitor(USBMonitorTable table)
    : table_(std::move(table)),
      events_(Concurrency::AsyncStream<CANDeviceEvent>::make(Concurrency::Buffering::newest, eventBufferLimit)),
      state_(std::make_unique<State>()) {}

USBHotplugMonitor::~USBHotplugMonitor() { stop(); }

std::shared_ptr<Concurrency::AsyncStream<CANDeviceEvent>> USBHotplugMonitor::events() { return events_; }

void USBHotplugMonitor::start() {
  std::lock_guard guard(state_->lock);
  if (state_->running || state_->stopped) return;
  state_->running = true;
  // The watcher listens from here on, before the enumeration, so nothing plugged in after start()
  // returned is missed; a device seen by both is reported once (by handle).
  auto watcher = makeWatcher(table_.serialPort);
  std::string name = "pellix.hp." + table_.namePrefix;
  state_->thread = Concurrency::startThread(std::move(name), [this, watcher = std::move(watcher)](std::stop_token stop) {
    run(watcher.get(), std::move(stop));
  });
}

void USBHotplugMonitor::stop() {
  std::jthread thread;
  {
    std::lock_guard guard(state_->lock);
    if (!state_->running) return;
    state_->running = false;
    state_->stopped = true;
    thread = std::move(state_->thread);
  }
  thread.request_stop();  // wakes the watcher's wait
  if (thread.joinable()) thread.join();
  events_->finish();
}

CANDeviceInfo USBHotplugMonitor::describe(const USBMonitorTable& table, const Platform::USBDeviceRecord& device) {
  return CANDeviceInfo(Platform::usbDeviceName(table.namePrefix, device.locationID),
                       table.modelFor(device.vendorID, device.productID), device.vendorID, device.productID,
                       device.locationID, device.serialNumber, device.handle, table.capabilities);
}

std::vector<CANDeviceInfo> USBHotplugMonitor::connectedDevices(const USBMonitorTable& table) {
  std::vector<CANDeviceInfo> result;
  try {
    Platform::UDev udev;
    for (const auto& id : table.deviceIDs) {
      for (const auto& device : udev.usbDevices(id.vendor, id.product)) {
        if (table.serialPort && !udev.serialNode(device)) continue;
        result.push_back(describe(table, device));
      }
    }
  } catch (const std::runtime_error&) {
    // No udev context: nothing can be listed.
  }
  return result;
}

std::optional<std::string> USBHotplugMonitor::serialPath(const CANDeviceInfo& info) {
  try {
    Platform::UDev udev;
    const auto device = udev.findUSBDevice(info.vendorID, info.productID, info.locationID);
    if (!device) return std::nullopt;
    return udev.serialNode(*device);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

void USBHotplugMonitor::run(Platform::USBDeviceWatcher* watcher, std::stop_token stop) {
  std::optional<Platform::UDev> udev;
  try {
    udev.emplace();
  } catch (const std::runtime_error&) {
    return;  // no udev at all: nothing can be reported
  }

  std::map<std::uint64_t, CANDeviceInfo> known;  // reported as connected, not yet as disconnected
  auto arrived = [&](const Platform::USBDeviceRecord& device) {
    if (!table_.handles(device.vendorID, device.productID)) return;
    if (known.contains(device.handle)) return;
    // A serial adapter's tty appears after its USB device: the port's own arrival reports it.
    if (table_.serialPort && !udev->serialNode(device)) return;
    CANDeviceInfo info = describe(table_, device);
    known.emplace(device.handle, info);
    events_->yield(CANDeviceEvent::connected(std::move(info)));
  };

  willEnumerate();
  for (const auto& device : udev->usbDevices()) {
    if (stop.stop_requested()) return;
    arrived(device);
  }
  if (!watcher) return;

  while (!stop.stop_requested()) {
    // No deadline: the thread sleeps until a device comes or goes, or it is told to stop.
    auto event = watcher->next(std::chrono::steady_clock::time_point::max(), stop);
    if (!event) continue;
    if (event->action == Platform::USBDeviceWatcher::Action::added) {
      arrived(event->device);
    } else if (auto found = known.find(event->device.handle); found != known.end()) {
      CANDeviceInfo info = std::move(found->second);
      known.erase(found);
      events_->yield(CANDeviceEvent::disconnected(std::move(info)));
    }
  }
}

}  // namespace AdapterChannel
