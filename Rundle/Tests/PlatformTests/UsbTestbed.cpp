/*
 * Emulates USB hardware on umockdev, so that tests can drive usbfs clients without real devices.
 * One half writes the sysfs records of a root hub, devices, interfaces and serial ports; the other
 * answers the ioctls made on a device node, and attach() joins the two. A submitted URB completes
 * at once or waits in a pending queue for data, a discard or an unplug; either way it then enters
 * the reapable queue, where the client collects it. One mutex guards the script, the queues and
 * the records, and a condition variable wakes waiting tests.
 */
#include "UsbTestbed.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace PlatformTesting {
namespace {

// Two digits and no separator per byte, the form the "H: descriptors=" records take; the third
// char of the buffer is for the terminator.
std::string hex(const Bytes& bytes) {
  std::string out;
  char two[3];
  for (auto b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// Builds a device descriptor followed by one configuration with a single interface and its
// endpoints. Multi-byte fields go low byte first, so vendor 0x1d6b is stored as 6b 1d.
Bytes descriptors(std::uint16_t vendor, std::uint16_t product, const Bytes& endpoints, bool hub) {
  Bytes d{0x12, 0x01, 0x00, 0x02, static_cast<std::uint8_t>(hub ? 0x09 : 0x00), 0x00, 0x00, 0x40,
          static_cast<std::uint8_t>(vendor), static_cast<std::uint8_t>(vendor >> 8), static_cast<std::uint8_t>(product),
          static_cast<std::uint8_t>(product >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  // The total covers the configuration, interface and endpoint descriptors but not the device
  // descriptor before them: two endpoints give 9 + 9 + 14 = 32. It must change along with anything
  // appended below.
  const auto total = static_cast<std::uint16_t>(9 + 9 + 7 * endpoints.size());
  Bytes config{0x09, 0x02, static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), 0x01, 0x01, 0x00, 0x80, 0x32};
  Bytes interface{0x09, 0x04, 0x00, 0x00, static_cast<std::uint8_t>(endpoints.size()), 0xFF, 0xFF, 0xFF, 0x00};
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), interface.begin(), interface.end());
  for (auto ep : endpoints) {
    Bytes e{0x07, 0x05, ep, 0x02, 0x40, 0x00, 0x00};
    d.insert(d.end(), e.begin(), e.end());
  }
  return d;
}

// Takes the address of the caller's error pointer because the call that sets it is an argument of
// the same expression. Passed by value, the pointer could be read before that call ran and still
// be null. The text is copied before the error is freed.
void check(gboolean ok, GError** errorSlot, const char* what) {
  if (ok) return;
  GError* error = *errorSlot;
  std::string message = std::string(what) + ": " + (error ? error->message : "failed");
  if (error) g_error_free(error);
  throw std::runtime_error(message);
}

constexpr const char* rootPath = "/devices/pci0000:00/usb1";

}  // namespace

// --- ScriptedUSBDevice ----------------------------------------------------------------------------

ScriptedUSBDevice::ScriptedUSBDevice() : handler_(umockdev_ioctl_base_new()) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&ScriptedUSBDevice::onIoctl), this);
}

// The signal goes first, so that the handler object, which others may still reference, no longer
// calls into this one. URBs that were submitted but never reaped still hold references, which are
// dropped here.
ScriptedUSBDevice::~ScriptedUSBDevice() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  std::lock_guard lock(mutex_);
  for (auto& u : pendingIn_) release(u);
  for (auto& u : reapable_) release(u);
  g_object_unref(handler_);
}

// Copying an Urb takes no new references, so just one copy may be released. Clearing the pointers
// makes a second call on the same struct harmless, and a null buffer is normal for a transfer
// without data.
void ScriptedUSBDevice::release(Urb& urb) {
  if (urb.buffer) g_object_unref(urb.buffer);
  if (urb.urb) g_object_unref(urb.urb);
  urb.buffer = urb.urb = nullptr;
}

void ScriptedUSBDevice::setControlInReply(std::uint8_t request, Bytes reply) {
  std::lock_guard lock(mutex_);
  controlInReplies_.emplace_back(request, std::move(reply));
}

void ScriptedUSBDevice::stallControlOut(std::uint8_t request) {
  std::lock_guard lock(mutex_);
  stalledOut_.push_back(request);
}

void ScriptedUSBDevice::shortenBulkOut(std::size_t accepted) {
  std::lock_guard lock(mutex_);
  bulkOutLimit_ = accepted;
}

// Serves the oldest pending transfer of the endpoint, or queues the data for a later submit. One
// push answers one transfer: 100 bytes pushed to a 64-byte buffer deliver 64, and the other 36 are
// dropped.
void ScriptedUSBDevice::pushBulkIn(std::uint8_t endpoint, Bytes data) {
  std::lock_guard lock(mutex_);
  for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    Urb urb = *it;
    pendingIn_.erase(it);
    const auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    const auto n = std::min<std::size_t>(data.size(), static_cast<std::size_t>(u->buffer_length));
    if (n > 0) std::memcpy(urb.buffer->data, data.data(), n);
    completeLocked(urb, 0, static_cast<int>(n));
    return;
  }
  queuedIn_.emplace_back(endpoint, std::move(data));
}

// The error stays in force for later claims until it is set back to 0, which lets them succeed
// again.
void ScriptedUSBDevice::refuseClaim(int error) {
  std::lock_guard lock(mutex_);
  claimError_ = error;
}

void ScriptedUSBDevice::unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
  // As the kernel does: every pending URB completes with ENODEV and can still be reaped.
  while (!pendingIn_.empty()) {
    Urb urb = pendingIn_.front();
    pendingIn_.pop_front();
    completeLocked(urb, -ENODEV, 0);
  }
  changed_.notify_all();
}

std::vector<ScriptedUSBDevice::ControlRequest> ScriptedUSBDevice::controlRequests() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

// Returns the payloads in submission order, one entry per transfer, with transfers to other
// endpoints left out.
std::vector<Bytes> ScriptedUSBDevice::bulkOut(std::uint8_t endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<Bytes> out;
  for (const auto& [ep, data] : bulkOut_) {
    if (ep == endpoint) out.push_back(data);
  }
  return out;
}

// Refused requests count too, since handle() records the number before it decides on an answer.
bool ScriptedUSBDevice::sawIoctl(unsigned long request) const {
  std::lock_guard lock(mutex_);
  return std::find(ioctls_.begin(), ioctls_.end(), request) != ioctls_.end();
}

// Lets a test be sure that the client is already waiting before it pushes data or unplugs. Returns
// false if 10 s pass first.
bool ScriptedUSBDevice::waitForPendingIn(std::uint8_t endpoint) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::any_of(pendingIn_.begin(), pendingIn_.end(), [&](const Urb& u) { return u.endpoint == endpoint; });
  });
}

// The count covers the transfers since construction, not since the call: after waiting for 1, a
// test that wants one more must ask for 2.
bool ScriptedUSBDevice::waitForBulkOut(std::uint8_t endpoint, std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    return static_cast<std::size_t>(std::count_if(bulkOut_.begin(), bulkOut_.end(),
                                                  [&](const auto& e) { return e.first == endpoint; })) >= count;
  });
}

// The caller must hold the mutex and hands over the URB's references. Nothing reaches the client
// yet: status, a negative errno or 0, and length are written into the URB, which the client sees
// once it reaps it.
void ScriptedUSBDevice::completeLocked(Urb urb, int status, int actualLength) {
  auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
  u->status = status;
  u->actual_length = actualLength;
  reapable_.push_back(urb);
  changed_.notify_all();
}

int ScriptedUSBDevice::onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
  return static_cast<ScriptedUSBDevice*>(self)->handle(client) ? TRUE : FALSE;
}

// Answers each ioctl before returning, so the result is true on every path. Failures of a transfer
// travel in the URB's status, while failures of the ioctl itself go out as -1 with an errno.
bool ScriptedUSBDevice::handle(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::unique_lock lock(mutex_);
  ioctls_.push_back(request);
  changed_.notify_all();
  const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
  // Reaping stays possible after an unplug until the queue is empty, so the client gets back the
  // transfers that unplug() completed. Only then does a reap fail with ENODEV like the rest.
  if (unplugged_ && !(reap && !reapable_.empty())) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  GError* error = nullptr;
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), &error);
      if (caps == nullptr) break;
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      std::memcpy(caps->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(caps);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
      if (claimError_ != 0) {
        umockdev_ioctl_client_complete(client, -1, claimError_);
        return true;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    // ENODATA is the kernel's answer when no driver is bound to the interface, so the client finds
    // nothing to detach.
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return true;
    case USBDEVFS_SUBMITURB: {
      // From here the references belong to this local until it is released, queued as pending or
      // passed to completeLocked(). Each path below must do exactly one of these.
      Urb urb;
      urb.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
      if (urb.urb == nullptr) break;
      const auto* u = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
      urb.type = u->type;
      urb.endpoint = u->endpoint;
      // The URB's address in the client's memory identifies it later, when USBDEVFS_DISCARDURB
      // names the transfer by that pointer.
      urb.clientAddress = urb.urb->client_addr;
      if (u->buffer_length > 0) {
        urb.buffer = umockdev_ioctl_data_resolve(urb.urb, offsetof(usbdevfs_urb, buffer),
                                                 static_cast<gsize>(u->buffer_length), &error);
        if (urb.buffer == nullptr) {
          release(urb);
          break;
        }
      }
      const int length = u->buffer_length;
      // A control buffer starts with the 8-byte setup packet, and the data stage follows it. The
      // setup fields are little-endian.
      if (urb.type == USBDEVFS_URB_TYPE_CONTROL && urb.buffer != nullptr && length >= 8) {
        const std::uint8_t* setup = urb.buffer->data;
        ControlRequest c;
        c.requestType = setup[0];
        c.request = setup[1];
        c.value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
        c.index = static_cast<std::uint16_t>(setup[4] | setup[5] << 8);
        const int wLength = setup[6] | setup[7] << 8;
        // Bit 7 of the request type gives the direction; set means device to host.
        if ((c.requestType & 0x80) != 0) {
          controls_.push_back(c);
          const Bytes* reply = nullptr;
          // The loop runs to the end without a break, so the reply registered last for a request
          // replaces earlier ones.
          for (const auto& [r, bytes] : controlInReplies_) {
            if (r == c.request) reply = &bytes;
          }
          if (reply == nullptr) {
            // EPIPE is how usbfs reports a stall. The submit still succeeds; the client learns of
            // the stall when it reaps.
            completeLocked(urb, -EPIPE, 0);
          } else {
            // The smallest of what was asked for, what is scripted and what fits wins: wLength 64,
            // a 10-byte reply and a 72-byte buffer give min(64, 10, 64) = 10.
            const int n = std::min<int>({wLength, static_cast<int>(reply->size()), length - 8});
            std::memcpy(urb.buffer->data + 8, reply->data(), static_cast<std::size_t>(n));
            completeLocked(urb, 0, n);
          }
        } else {
          c.data.assign(setup + 8, setup + 8 + std::min(wLength, length - 8));
          // Recorded before the stall check, so controlRequests() also lists requests the device
          // then refuses.
          controls_.push_back(c);
          if (std::find(stalledOut_.begin(), stalledOut_.end(), c.request) != stalledOut_.end()) {
            completeLocked(urb, -EPIPE, 0);
          } else {
            completeLocked(urb, 0, wLength);
          }
        }
      } else if (urb.type == USBDEVFS_URB_TYPE_BULK && (urb.endpoint & 0x80) != 0) {
        // Data pushed before the submit is used first, oldest first within the endpoint. The whole
        // entry is erased even if the buffer took only part of it.
        auto queued = std::find_if(queuedIn_.begin(), queuedIn_.end(), [&](const auto& q) { return q.first == urb.endpoint; });
        if (queued != queuedIn_.end()) {
          const auto n = std::min<std::size_t>(queued->second.size(), static_cast<std::size_t>(length));
          if (n > 0) std::memcpy(urb.buffer->data, queued->second.data(), n);
          queuedIn_.erase(queued);
          completeLocked(urb, 0, static_cast<int>(n));
        } else {
          pendingIn_.push_back(urb);
          changed_.notify_all();
        }
      } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
        Bytes data;
        if (urb.buffer != nullptr) data.assign(urb.buffer->data, urb.buffer->data + length);
        // The full payload is recorded, whatever the limit says: with a limit of 5, a 13-byte
        // transfer shows 13 bytes in bulkOut() while the client is told 5. Recording must precede
        // completeLocked(), whose notification wakes waitForBulkOut().
        bulkOut_.emplace_back(urb.endpoint, data);
        const int accepted = bulkOutLimit_ ? std::min<int>(length, static_cast<int>(*bulkOutLimit_)) : length;
        completeLocked(urb, 0, accepted);
      } else {
        // Other transfer types end here, as does a control URB too short for a setup packet.
        // Nothing was queued, so the references are dropped at once.
        release(urb);
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
      }
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument is itself the URB's client address, not a structure to resolve.
      unsigned long address = 0;
      std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
      for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
        if (it->clientAddress != address) continue;
        Urb urb = *it;
        pendingIn_.erase(it);
        // A discarded URB is still reaped, with ENOENT as its status. One that has already
        // completed is no longer pending and gets EINVAL below.
        completeLocked(urb, -ENOENT, 0);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      }
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (reapable_.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return true;
      }
      Urb urb = reapable_.front();
      reapable_.pop_front();
      UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
      if (slot == nullptr) {
        // Put back at the front, so a failed reap neither loses the completion nor changes the
        // order.
        reapable_.push_front(urb);
        break;
      }
      // The client receives its own URB pointer back, which is how it tells which transfer
      // finished.
      umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(slot);
      release(urb);
      return true;
    }
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
  // Reached by the breaks above, when client memory could not be resolved; EFAULT is the errno for
  // a bad address.
  if (error) g_error_free(error);
  umockdev_ioctl_client_complete(client, -1, EFAULT);
  return true;
}

// --- UsbTestbed -------------------------------------------------------------------------------

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new()) {
  GError* error = nullptr;
  const std::string root = std::string("P: ") + rootPath +
                           "\nN: bus/usb/001/001\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/001\n"
                           "E: BUSNUM=001\nE: DEVNUM=001\nA: busnum=1\nA: devnum=1\nA: idVendor=1d6b\n"
                           "A: idProduct=0002\nA: bConfigurationValue=1\nA: speed=480\nH: descriptors=" +
                           hex(descriptors(0x1d6b, 0x0002, {0x81}, true)) + "\n";
  check(umockdev_testbed_add_from_string(testbed_, root.c_str(), &error), &error, "root hub");
}

Bytes UsbTestbed::defaultEndpoints() { return Bytes{0x02, 0x81}; }

UsbTestbed::~UsbTestbed() { g_object_unref(testbed_); }

namespace {

// "1-4.1" lives below "1-4".
std::string devicePath(const std::string& sysName) {
  // Each dot marks one more hub above the device: "1-4.1.2" passes through "1-4" and "1-4.1"
  // before its own directory. Those hubs are not created here.
  std::string path = rootPath;
  const auto dash = sysName.find('-');
  std::size_t next = sysName.find('.', dash);
  while (next != std::string::npos) {
    path += "/" + sysName.substr(0, next);
    next = sysName.find('.', next + 1);
  }
  return path + "/" + sysName;
}

}  // namespace

std::string UsbTestbed::addSerialPort(const Device& device, const std::string& ttyName) {
  // Must match the interface path that add() builds: "1-2" with "ttyACM0" ends in
  // 1-2/1-2:1.0/tty/ttyACM0.
  const std::string tty = devicePath(device.sysName) + "/" + device.sysName + ":1.0/tty/" + ttyName;
  const std::string text = "P: " + tty + "\nN: " + ttyName + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + ttyName + "\n";
  GError* error = nullptr;
  check(umockdev_testbed_add_from_string(testbed_, text.c_str(), &error), &error, "serial port");
  return "/sys" + tty;
}

int UsbTestbed::serialPortMaster(const std::string& ttyName) {
  return umockdev_testbed_get_dev_fd(testbed_, ("/dev/" + ttyName).c_str());
}

std::string UsbTestbed::add(const Device& device) {
  const std::string path = devicePath(device.sysName);

  char devnum[4];
  // Node names and DEVNUM use three digits, so 5 becomes "005", while the devnum attribute below
  // stays plain decimal.
  std::snprintf(devnum, sizeof devnum, "%03u", device.devnum);
  char ids[64];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", device.vendor, device.product);
  const std::string desc = hex(descriptors(device.vendor, device.product, device.endpoints, false));
  std::string text = "P: " + path + "\nN: bus/usb/001/" + devnum +
                     "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=/dev/bus/usb/001/" + devnum +
                     "\nE: BUSNUM=001\nE: DEVNUM=" + devnum + "\nA: busnum=1\nA: devnum=" + std::to_string(device.devnum) +
                     "\n" + ids + "A: bConfigurationValue=1\nA: speed=480\n";
  if (device.serial) text += "A: serial=" + *device.serial + "\n";
  text += "H: descriptors=" + desc + "\n";
  const std::string interface = path + "/" + device.sysName + ":1.0";
  // The empty line starts a new record, so one string can add the device, its interface and its
  // tty, parents first.
  text += "\nP: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n";
  if (device.ttyName) {
    text += "\nP: " + interface + "/tty/" + *device.ttyName + "\nN: " + *device.ttyName +
            "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + *device.ttyName + "\n";
  }
  GError* error = nullptr;
  check(umockdev_testbed_add_from_string(testbed_, text.c_str(), &error), &error, "device");
  // Records leave out the "/sys" prefix, but remove() passes its path to calls that need it.
  return "/sys" + path;
}

void UsbTestbed::attach(std::uint32_t devnum, ScriptedUSBDevice& device) {
  char node[32];
  // Has to spell the node exactly as add() did, with the same padding.
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", devnum);
  GError* error = nullptr;
  check(umockdev_testbed_attach_ioctl(testbed_, node, device.handler(), &error), &error, "attach ioctl");
}

void UsbTestbed::remove(const std::string& sysPath) {
  umockdev_testbed_uevent(testbed_, sysPath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, sysPath.c_str());
  // umockdev leaves the bus's links to the device and its interface behind, which would refuse
  // a device plugged into the same port again.
  const std::string name = sysPath.substr(sysPath.rfind('/') + 1);
  gchar* sysDir = umockdev_testbed_get_sys_dir(testbed_);  // ours to free
  const std::string links = std::string(sysDir) + "/bus/usb/devices/";
  g_free(sysDir);
  for (const std::string& link : {links + name, links + name + ":1.0"}) ::unlink(link.c_str());
}

}  // namespace PlatformTesting
