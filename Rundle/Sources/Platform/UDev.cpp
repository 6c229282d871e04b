/*
 * Reads attached USB devices out of udev as plain records and waits for their arrival and removal.
 * Enumeration and monitor events both end in readRecord, which passes the bus number and sysfs
 * name to the USBIdentity helpers to derive the handle and location. The lookups by identity and
 * location filter one full enumeration, so each call scans again. The watcher has its own context,
 * a monitor and an eventfd; next polls the last two together, and close or a stop request writes
 * to the eventfd to end that wait.
 */
#include "Platform/UDev.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "Platform/USBIdentity.h"

namespace Platform {
namespace {

// After trailing newlines and blanks are cut, the whole text must be one number that fits T. For
// 16 bits in base 16, "12ab\n" gives 0x12AB, while "0x12ab" (no prefix is accepted), "12ab3" (out
// of range) and an empty text give nothing.
template <class T>
std::optional<T> parseNumber(const char* text, int base) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (err != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The returned text belongs to the udev device, so it must be parsed or copied before that device
// is released.
const char* attributeOrProperty(udev_device* device, const char* attribute, const char* property) {
  if (const char* value = udev_device_get_sysattr_value(device, attribute)) return value;
  return property != nullptr ? udev_device_get_property_value(device, property) : nullptr;
}

struct EnumerateDeleter {
  void operator()(udev_enumerate* e) const noexcept { udev_enumerate_unref(e); }
};
struct DeviceDeleter {
  void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
};
using EnumeratePtr = std::unique_ptr<udev_enumerate, EnumerateDeleter>;
using DevicePtr = std::unique_ptr<udev_device, DeviceDeleter>;

}  // namespace

UDev::UDev() : udev_(udev_new()) {
  if (udev_ == nullptr) throw std::runtime_error("libudev: cannot create a context");
}

UDev::~UDev() { udev_unref(udev_); }

USBDeviceRecord UDev::readRecord(udev_device* device) {
  USBDeviceRecord record;
  if (const char* path = udev_device_get_syspath(device)) record.sysPath = path;
  if (const char* node = udev_device_get_devnode(device)) record.devNode = node;
  // Identity numbers are hexadecimal text in both sources, whereas the bus and device numbers
  // below are decimal. There the attribute form "3" and the zero-padded property form "003" both
  // parse to 3.
  record.vendorID = parseNumber<std::uint16_t>(attributeOrProperty(device, "idVendor", "ID_VENDOR_ID"), 16).value_or(0);
  record.productID = parseNumber<std::uint16_t>(attributeOrProperty(device, "idProduct", "ID_MODEL_ID"), 16).value_or(0);
  if (const char* serial = attributeOrProperty(device, "serial", "ID_SERIAL_SHORT")) {
    std::string text(serial);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    record.serialNumber = std::move(text);
  }
  const auto bus = parseNumber<std::uint32_t>(attributeOrProperty(device, "busnum", "BUSNUM"), 10);
  const auto address = parseNumber<std::uint32_t>(attributeOrProperty(device, "devnum", "DEVNUM"), 10);
  record.busNumber = bus.value_or(0);
  record.deviceAddress = address.value_or(0);
  // Both numbers must be known, because a handle built from one of them could match a different
  // device. Bus 1 with address 5 gives 0x100000005.
  if (bus && address) record.handle = usbHandle(*bus, *address);
  // The name "1-2.3" on bus 1 becomes location 0x01230000. A root hub's name has no dash, so its
  // location stays absent.
  if (const char* sysName = udev_device_get_sysname(device); sysName != nullptr && bus) {
    if (auto ports = usbPortPath(sysName)) record.locationID = usbLocationID(*bus, *ports);
  }
  return record;
}

std::vector<USBDeviceRecord> UDev::usbDevices() {
  std::vector<USBDeviceRecord> records;
  EnumeratePtr enumerate(udev_enumerate_new(udev_));
  // A failure here or in the scan returns an empty list, which callers cannot tell from no device
  // being attached.
  if (!enumerate) return records;
  udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
  udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return records;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    DevicePtr device(udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry)));
    // The device may have been unplugged since the scan, in which case it is left out.
    if (!device) continue;
    records.push_back(readRecord(device.get()));
  }
  return records;
}

std::vector<USBDeviceRecord> UDev::usbDevices(std::uint16_t vendorID, std::uint16_t productID) {
  std::vector<USBDeviceRecord> all = usbDevices();
  std::vector<USBDeviceRecord> matching;
  for (auto& record : all) {
    if (record.vendorID == vendorID && record.productID == productID) matching.push_back(std::move(record));
  }
  return matching;
}

std::optional<USBDeviceRecord> UDev::findUSBDevice(std::uint16_t vendorID, std::uint16_t productID,
                                                   std::optional<std::uint32_t> locationID) {
  for (auto& record : usbDevices(vendorID, productID)) {
    // Without a requested location the first match wins. With one, a record whose own location is
    // absent does not compare equal and is passed over. The loop keeps the temporary list alive,
    // so the record can be moved out of it.
    if (!locationID || record.locationID == locationID) return std::move(record);
  }
  return std::nullopt;
}

std::optional<std::string> UDev::serialNode(const USBDeviceRecord& device) {
  DevicePtr parent(udev_device_new_from_syspath(udev_, device.sysPath.c_str()));
  if (!parent) return std::nullopt;
  EnumeratePtr enumerate(udev_enumerate_new(udev_));
  if (!enumerate) return std::nullopt;
  udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
  // The parent match covers the whole subtree, so a tty below one of the device's interfaces is
  // found too. When there are several, the first one listed with a device node is returned.
  udev_enumerate_add_match_parent(enumerate.get(), parent.get());
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return std::nullopt;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    DevicePtr tty(udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry)));
    if (!tty) continue;
    if (const char* node = udev_device_get_devnode(tty.get())) return std::string(node);
  }
  return std::nullopt;
}

struct USBDeviceWatcher::State {
  UDev udev;
  udev_monitor* monitor = nullptr;
  // An eventfd shared by close, the stop callback and next; a non-zero count makes it readable and
  // ends the poll.
  int wakeFd = -1;
  // Set once and not cleared again; next tests it before each wait.
  std::atomic<bool> closed{false};
  std::mutex readLock;  // one reader of the monitor at a time
};

USBDeviceWatcher::USBDeviceWatcher(Scope scope) : state_(std::make_unique<State>()) {
  // The "udev" source delivers events after the udev daemon has processed its rules, so properties
  // and device nodes are ready by then.
  state_->monitor = udev_monitor_new_from_netlink(state_->udev.handle(), "udev");
  if (state_->monitor == nullptr) throw std::runtime_error("libudev: cannot create a monitor");
  // Filters go in before receiving is enabled, which is when they are installed on the socket.
  // Matches add up, so the tty line widens the selection instead of narrowing it.
  udev_monitor_filter_add_match_subsystem_devtype(state_->monitor, "usb", "usb_device");
  if (scope == Scope::usbDevicesAndSerialPorts) udev_monitor_filter_add_match_subsystem_devtype(state_->monitor, "tty", nullptr);
  if (udev_monitor_enable_receiving(state_->monitor) < 0) {
    // The destructor does not run when the constructor throws, so each failure path from here on
    // releases the monitor itself.
    udev_monitor_unref(state_->monitor);
    throw std::runtime_error("libudev: cannot receive device events");
  }
  state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->wakeFd < 0) {
    udev_monitor_unref(state_->monitor);
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
}

// The order matters: close wakes the reader, the lock waits for it to leave next, and only then
// are the monitor and descriptor it was polling released.
USBDeviceWatcher::~USBDeviceWatcher() {
  close();
  std::lock_guard lock(state_->readLock);  // no reader left inside
  udev_monitor_unref(state_->monitor);
  ::close(state_->wakeFd);
}

void USBDeviceWatcher::close() noexcept {
  // The flag is set before the write, so a reader woken by it finds the watcher closed. Only the
  // first call writes.
  if (state_->closed.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
}

std::optional<USBDeviceWatcher::Event> USBDeviceWatcher::next(std::chrono::steady_clock::time_point deadline,
                                                              std::stop_token stop) {
  std::lock_guard lock(state_->readLock);
  // A stop token cannot interrupt poll, so the callback makes the eventfd readable. It runs on the
  // thread that requests the stop, or right here if the stop was requested earlier.
  std::stop_callback wake(stop, [this] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wakeFd, &one, sizeof one);
  });
  while (!state_->closed.load() && !stop.stop_requested()) {
    // Only an event, close() or the stop request ends the wait early: it never wakes for nothing.
    int timeout = -1;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return std::nullopt;
      // Rounding up matters: 0.4 ms cut to 0 would make poll return at once and spin until the
      // deadline. A wait too long for an int is clamped, and the loop then waits again for the
      // rest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      timeout = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
    }
    pollfd fds[2] = {{udev_monitor_get_fd(state_->monitor), POLLIN, 0}, {state_->wakeFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    // A time-out or an interrupting signal goes round again, so the deadline check at the top
    // decides whether to give up.
    if (ready <= 0) continue;
    // The wake-up is handled before the monitor, so close or a stop wins over a device event that
    // is ready at the same moment. Reading resets the count; one left by an earlier call's stop
    // costs just an extra pass, and the device event stays queued for the next poll.
    if (fds[1].revents != 0) {
      std::uint64_t value = 0;
      [[maybe_unused]] auto n = ::read(state_->wakeFd, &value, sizeof value);
      if (state_->closed.load()) {  // keep the wake-up for other readers
        const std::uint64_t one = 1;
        [[maybe_unused]] auto m = ::write(state_->wakeFd, &one, sizeof one);
      }
      continue;
    }
    DevicePtr device(udev_monitor_receive_device(state_->monitor));
    // Null is possible even after poll reported data, for example when the message did not pass
    // the filter.
    if (!device) continue;
    const char* action = udev_device_get_action(device.get());
    if (action == nullptr) continue;
    const std::string_view a(action);
    if (a != "add" && a != "remove") continue;
    const char* subsystem = udev_device_get_subsystem(device.get());
    if (subsystem != nullptr && std::string_view(subsystem) == "tty") {
      // Only a port's arrival matters: its USB device's removal reports the port's end.
      if (a != "add") continue;
      // The parent is owned by its child.
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
      // A tty with no USB device above it, such as a built-in serial port, is not reported.
      if (usb == nullptr) continue;
      return Event{Action::added, UDev::readRecord(usb), true};
    }
    const char* devtype = udev_device_get_devtype(device.get());
    if (devtype != nullptr && std::string_view(devtype) != "usb_device") continue;
    return Event{a == "add" ? Action::added : Action::removed, UDev::readRecord(device.get()), false};
  }
  return std::nullopt;
}

}  // namespace Platform
