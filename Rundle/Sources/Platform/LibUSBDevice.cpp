/*
 * Opens one USB device through libusb and offers blocking transfers on it. Each transfer call
 * builds a Transfer on its own stack, and run() submits it and sleeps until the event thread of
 * USBContext reports completion. LibUSBDevice::State ties the parties together: its lock orders
 * submit, cancel and close, and its pending list lets an unplug or close() abort what is in
 * flight. Open devices share one context, whose registry routes a departure to the State it
 * concerns.
 */
#include "Platform/LibUSBDevice.h"

#include <libusb.h>
#include <pthread.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "CANCore/CANError.h"
#include "Concurrency/Immortal.h"
#include "Platform/Cancellation.h"
#include "Platform/USBIdentity.h"

namespace Platform {
namespace {

using CANCore::CANError;
using CANCore::CANException;

[[noreturn]] void fail(CANError error) { throw CANException(std::move(error)); }

/// One asynchronous libusb transfer and the wait for its completion.
struct Transfer {
  libusb_transfer* transfer = nullptr;
  std::vector<std::uint8_t> buffer;
  std::mutex mutex;
  std::condition_variable completed;
  // The wait tests this flag, which covers spurious wakeups and a completion that arrives before
  // the waiter sleeps.
  bool done = false;
  libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
  int actualLength = 0;

  Transfer() : transfer(libusb_alloc_transfer(0)) {
    if (transfer == nullptr) fail(CANError::transferFailed(LIBUSB_ERROR_NO_MEM));
  }
  ~Transfer() { libusb_free_transfer(transfer); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  static void LIBUSB_CALL onComplete(libusb_transfer* t) {
    auto* self = static_cast<Transfer*>(t->user_data);
    std::lock_guard lock(self->mutex);
    self->status = t->status;
    self->actualLength = t->actual_length;
    self->done = true;
    self->completed.notify_all();  // under the lock: the waiter cannot free us before this returns
  }
};

// libusb takes 0 as no time limit, so a timeout of 0 ms or less becomes 1 ms instead of an endless
// wait.
unsigned int timeoutMillis(std::chrono::milliseconds timeout) {
  return static_cast<unsigned int>(std::clamp<long long>(timeout.count(), 1, UINT_MAX));
}

}  // namespace

// Owned by the LibUSBDevice and referred to weakly by the hot-plug registry; a departure callback
// takes its own strong reference, so the State can outlive the device object for that long.
struct LibUSBDevice::State {
  libusb_device* device = nullptr;
  libusb_device_handle* handle = nullptr;
  bool claimed = false;
  std::mutex lock;  // guards closed, pending, every submit and cancel
  // Signalled when pending becomes empty; close() waits for it.
  std::condition_variable idle;
  bool closed = false;
  std::atomic<bool> terminated{false};
  // Not owning: the transfers live on the stacks of the blocked callers, and run() takes them out
  // again before it returns.
  std::vector<Transfer*> pending;

  /// The device went away: nothing new is submitted, everything pending is aborted.
  void terminate() {
    // Set before the lock is taken: a submit that came earlier is in pending and gets cancelled
    // below, and one that takes the lock later sees the flag.
    terminated.store(true);
    std::lock_guard guard(lock);
    if (closed) return;
    for (Transfer* t : pending) libusb_cancel_transfer(t->transfer);
  }
};

/// The process-wide libusb context: one event thread, one hot-plug callback for departures. Made
/// on first use and gone when the last open device is closed.
class USBContext {
 public:
  static std::shared_ptr<USBContext> shared() {
    // A device closed on a thread that is still at work while the process exits reaches this
    // too: it is never destroyed.
    struct Current {
      std::mutex mutex;
      std::weak_ptr<USBContext> context;
    };
    static Concurrency::Immortal<Current> current;
    std::lock_guard guard(current.get().mutex);
    // The mutex stays held while a context is built, so two devices opened at the same time end up
    // with one context and one event thread.
    if (auto context = current.get().context.lock()) return context;
    auto context = std::make_shared<USBContext>();
    current.get().context = context;
    return context;
  }

  USBContext() {
    if (const int rc = libusb_init(&context_); rc < 0) fail(CANError::openFailed(rc));
    // Without hot-plug support or a successful registration, an unplug still shows up in run() as
    // LIBUSB_ERROR_NO_DEVICE or LIBUSB_TRANSFER_NO_DEVICE.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
      const int rc = libusb_hotplug_register_callback(
          context_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY,
          LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, &USBContext::onHotplug, this, &hotplug_);
      hasHotplug_ = rc == LIBUSB_SUCCESS;
    }
    events_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "pellix.usb");
      while (!stop.stop_requested()) {
        // The 200 ms limit bounds how long a stop request can go unnoticed; the interrupt in the
        // destructor shortens the wait.
        timeval tv{0, 200000};
        libusb_handle_events_timeout_completed(context_, &tv, nullptr);
      }
    });
  }

  ~USBContext() {
    // The order matters: the thread must have left libusb before the callback is removed and the
    // context is freed.
    events_.request_stop();
    libusb_interrupt_event_handler(context_);
    events_.join();
    if (hasHotplug_) libusb_hotplug_deregister_callback(context_, hotplug_);
    libusb_exit(context_);
  }

  libusb_context* get() const noexcept { return context_; }

  void watch(libusb_device* device, const std::shared_ptr<LibUSBDevice::State>& state) {
    std::lock_guard guard(registryLock_);
    registry_.emplace_back(device, state);
  }
  void unwatch(const LibUSBDevice::State* state) {
    std::lock_guard guard(registryLock_);
    std::erase_if(registry_, [&](const auto& entry) {
      auto locked = entry.second.lock();
      return !locked || locked.get() == state;
    });
  }

 private:
  // Collects strong references under registryLock_ and calls terminate() after releasing it, so
  // this lock is not held while a State's lock is taken. Returning 0 keeps the callback
  // registered.
  static int LIBUSB_CALL onHotplug(libusb_context*, libusb_device* device, libusb_hotplug_event, void* user) {
    auto* self = static_cast<USBContext*>(user);
    std::vector<std::shared_ptr<LibUSBDevice::State>> gone;
    {
      std::lock_guard guard(self->registryLock_);
      for (const auto& [watched, state] : self->registry_) {
        if (watched != device) continue;
        if (auto locked = state.lock()) gone.push_back(std::move(locked));
      }
    }
    for (const auto& state : gone) state->terminate();
    return 0;
  }

  libusb_context* context_ = nullptr;
  libusb_hotplug_callback_handle hotplug_{};
  bool hasHotplug_ = false;
  std::mutex registryLock_;
  std::vector<std::pair<libusb_device*, std::weak_ptr<LibUSBDevice::State>>> registry_;
  std::jthread events_;
};

namespace {

// Busy and missing devices get errors of their own; other codes travel on inside openFailed.
CANError openError(int rc) {
  switch (rc) {
    case LIBUSB_ERROR_BUSY: return CANError::deviceInUse();
    case LIBUSB_ERROR_NO_DEVICE: return CANError::deviceNotFound();
    default: return CANError::openFailed(rc);
  }
}

std::string hex2(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

}  // namespace

LibUSBDevice::LibUSBDevice(std::uint16_t vendorID, std::uint16_t productID, std::optional<std::uint32_t> locationID,
                           std::span<const std::uint8_t> bulkEndpoints)
    : context_(USBContext::shared()), state_(std::make_shared<State>()) {
  auto& context = context_;
  State& s = *state_;
  // Undoes whatever was done so far when a later step throws.
  struct Cleanup {
    State& s;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      if (s.claimed) libusb_release_interface(s.handle, 0);
      if (s.handle != nullptr) libusb_close(s.handle);
      if (s.device != nullptr) libusb_unref_device(s.device);
      s.handle = nullptr;
      s.device = nullptr;
    }
  } cleanup{s};

  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context->get(), &list);
  if (count < 0) fail(CANError::openFailed(static_cast<std::int32_t>(count)));
  // Stops at the first match; with a locationID the bus and port path must match too, which tells
  // two identical adapters apart.
  for (ssize_t i = 0; i < count && s.device == nullptr; ++i) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (descriptor.idVendor != vendorID || descriptor.idProduct != productID) continue;
    if (locationID) {
      std::uint8_t ports[8];
      const int depth = libusb_get_port_numbers(list[i], ports, sizeof ports);
      if (depth < 0) continue;
      const auto location =
          usbLocationID(libusb_get_bus_number(list[i]), std::span<const std::uint8_t>(ports, static_cast<std::size_t>(depth)));
      if (location != *locationID) continue;
    }
    // Takes a reference of its own, because freeing the list below drops the one the list holds.
    s.device = libusb_ref_device(list[i]);
  }
  libusb_free_device_list(list, 1);
  if (s.device == nullptr) fail(CANError::deviceNotFound());

  if (const int rc = libusb_open(s.device, &s.handle); rc < 0) {
    s.handle = nullptr;
    if (rc == LIBUSB_ERROR_ACCESS) {
      char node[40];
      std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(s.device),
                    libusb_get_device_address(s.device));
      fail(CANError::permissionDenied(std::string("cannot open ") + node));
    }
    fail(openError(rc));
  }
  libusb_set_auto_detach_kernel_driver(s.handle, 1);  // not supported: nothing to detach

  int configuration = 0;
  // The configuration is settled before the claim, as libusb refuses to change it while an
  // interface is claimed. It is left alone when already 1, since setting it again would cause a
  // lightweight device reset.
  if (libusb_get_configuration(s.handle, &configuration) < 0 || configuration != 1) {
    if (const int rc = libusb_set_configuration(s.handle, 1); rc < 0) fail(openError(rc));
  }
  if (const int rc = libusb_claim_interface(s.handle, 0); rc < 0) {
    if (rc == LIBUSB_ERROR_NOT_FOUND) fail(CANError::interfaceUnavailable("interface 0 not found"));
    fail(openError(rc));
  }
  s.claimed = true;

  libusb_config_descriptor* config = nullptr;
  if (const int rc = libusb_get_active_config_descriptor(s.device, &config); rc < 0) fail(openError(rc));
  std::vector<std::uint8_t> present;
  if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
    const auto& alt = config->interface[0].altsetting[0];
    for (int i = 0; i < alt.bNumEndpoints; ++i) {
      // Endpoint addresses include the direction bit, so 0x81 and 0x01 count as different
      // endpoints in the check below.
      if ((alt.endpoint[i].bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK) {
        present.push_back(alt.endpoint[i].bEndpointAddress);
      }
    }
  }
  libusb_free_config_descriptor(config);
  for (std::uint8_t endpoint : bulkEndpoints) {
    if (std::find(present.begin(), present.end(), endpoint) == present.end()) {
      fail(CANError::interfaceUnavailable("bulk endpoint " + hex2(endpoint)));
    }
  }

  cleanup.armed = false;
  context->watch(s.device, state_);
}

LibUSBDevice::~LibUSBDevice() { close(); }

namespace {

/// Submits `t`, waits for its completion and maps its status. `stop` (when `cancellable`) aborts it.
void run(LibUSBDevice::State& s, Transfer& t, bool cancellable, std::stop_token stop) {
  // Both flags are shared with the stop callback under s.lock.
  bool cancelled = false;
  bool inFlight = false;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (cancellable) {
    // Registered before the lock is taken: if stop was already requested, the callback runs right
    // here in this thread and needs that lock itself. With nothing in flight it just sets the
    // flag, which is checked before the submit.
    onStop.emplace(stop, std::function<void()>([&] {
                     std::lock_guard guard(s.lock);
                     cancelled = true;
                     if (inFlight && !s.closed) libusb_cancel_transfer(t.transfer);
                   }));
  }
  {
    std::lock_guard guard(s.lock);
    if (s.closed || s.terminated.load()) fail(CANError::disconnected());
    if (cancelled) throw OperationCancelled();
    const int rc = libusb_submit_transfer(t.transfer);
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
      s.terminated.store(true);  // unplugged: end the caller's loop instead of letting it spin
      fail(CANError::disconnected());
    }
    if (rc < 0) fail(CANError::transferFailed(rc));
    inFlight = true;
    s.pending.push_back(&t);
  }
  {
    std::unique_lock wait(t.mutex);
    t.completed.wait(wait, [&] { return t.done; });
  }
  bool wasCancelled = false;
  {
    // Once out of pending, the Transfer can no longer be reached by close() or terminate(), which
    // matters because the caller frees it soon after this function ends.
    std::lock_guard guard(s.lock);
    inFlight = false;
    std::erase(s.pending, &t);
    if (s.pending.empty()) s.idle.notify_all();
    wasCancelled = cancelled;
  }
  // Must happen without s.lock: destroying a stop_callback waits for a callback running on another
  // thread, and that one may be waiting for the lock.
  onStop.reset();
  // A completed transfer counts as success even if a stop request came at the same moment, so its
  // data is not lost. A cancelled status without a stop request stems from terminate() or close()
  // and is reported as disconnected.
  switch (t.status) {
    case LIBUSB_TRANSFER_COMPLETED: return;
    case LIBUSB_TRANSFER_CANCELLED:
      if (cancellable && wasCancelled) throw OperationCancelled();
      fail(CANError::disconnected());
    case LIBUSB_TRANSFER_NO_DEVICE:
      s.terminated.store(true);
      fail(CANError::disconnected());
    case LIBUSB_TRANSFER_TIMED_OUT: fail(CANError::timedOut());
    case LIBUSB_TRANSFER_STALL: fail(CANError::transferFailed(LIBUSB_ERROR_PIPE));
    case LIBUSB_TRANSFER_OVERFLOW: fail(CANError::transferFailed(LIBUSB_ERROR_OVERFLOW));
    case LIBUSB_TRANSFER_ERROR:
    default:
      if (s.terminated.load()) fail(CANError::disconnected());
      fail(CANError::transferFailed(LIBUSB_ERROR_IO));
  }
}

// Applied before the buffers are sized: libusb takes int lengths, and a control request has a
// 16-bit length field.
int checkedLength(std::size_t length, std::size_t limit) {
  if (length > limit) fail(CANError::transferFailed(LIBUSB_ERROR_INVALID_PARAM));
  return static_cast<int>(length);
}

}  // namespace

void LibUSBDevice::write(std::uint8_t endpoint, std::span<const std::uint8_t> data, std::chrono::milliseconds timeout) {
  Transfer t;
  const int length = checkedLength(data.size(), INT_MAX);
  t.buffer.assign(data.begin(), data.end());
  libusb_fill_bulk_transfer(t.transfer, state_->handle, endpoint, t.buffer.data(), length, &Transfer::onComplete, &t,
                            timeoutMillis(timeout));
  run(*state_, t, false, {});
  if (t.actualLength != length) fail(CANError::transferFailed(LIBUSB_ERROR_IO));  // short write
}

std::vector<std::uint8_t> LibUSBDevice::read(std::uint8_t endpoint, std::size_t maxLength,
                                             std::chrono::milliseconds timeout) {
  Transfer t;
  const int length = checkedLength(maxLength, INT_MAX);
  t.buffer.assign(maxLength, 0);
  libusb_fill_bulk_transfer(t.transfer, state_->handle, endpoint, t.buffer.data(), length, &Transfer::onComplete, &t,
                            timeoutMillis(timeout));
  run(*state_, t, false, {});
  // A short read is a normal result: the vector shrinks to the bytes received and may end up
  // empty.
  t.buffer.resize(static_cast<std::size_t>(std::clamp(t.actualLength, 0, length)));
  return std::move(t.buffer);
}

std::vector<std::uint8_t> LibUSBDevice::cancellableRead(std::uint8_t endpoint, std::size_t maxLength,
                                                        std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCancelled();
  Transfer t;
  const int length = checkedLength(maxLength, INT_MAX);
  t.buffer.assign(maxLength, 0);
  // The final 0 means no time limit: the wait ends with data, an error, a close or the stop token.
  libusb_fill_bulk_transfer(t.transfer, state_->handle, endpoint, t.buffer.data(), length, &Transfer::onComplete, &t,
                            0);
  run(*state_, t, true, std::move(stop));
  t.buffer.resize(static_cast<std::size_t>(std::clamp(t.actualLength, 0, length)));
  return std::move(t.buffer);
}

std::vector<std::uint8_t> LibUSBDevice::deviceRequest(std::uint8_t bmRequestType, std::uint8_t bRequest,
                                                      std::uint16_t wValue, std::uint16_t wIndex,
                                                      std::span<const std::uint8_t> out, std::size_t inLength,
                                                      std::chrono::milliseconds timeout) {
  const bool isIn = (bmRequestType & LIBUSB_ENDPOINT_IN) != 0;
  const std::size_t dataLength = isIn ? inLength : out.size();
  const int length = checkedLength(dataLength, 0xFFFF);
  Transfer t;
  t.buffer.assign(LIBUSB_CONTROL_SETUP_SIZE + dataLength, 0);
  // Filled before libusb_fill_control_transfer, which reads the data length back from this setup
  // packet to work out the transfer length.
  libusb_fill_control_setup(t.buffer.data(), bmRequestType, bRequest, wValue, wIndex, static_cast<std::uint16_t>(length));
  if (!isIn) std::copy(out.begin(), out.end(), t.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE);
  libusb_fill_control_transfer(t.transfer, state_->handle, t.buffer.data(), &Transfer::onComplete, &t,
                               timeoutMillis(timeout));
  run(*state_, t, false, {});
  // For control transfers actual_length leaves out the 8 setup bytes, so received data is taken
  // from just behind them: 4 bytes received are buffer bytes 8 to 11.
  const int transferred = std::clamp(t.actualLength, 0, length);
  if (!isIn) {
    if (transferred != length) fail(CANError::transferFailed(LIBUSB_ERROR_IO));  // short data stage
    return {};
  }
  return {t.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE,
          t.buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE + transferred};
}

// Repeated calls return at once. The first marks the device closed so that no new transfer starts,
// cancels the pending ones and sleeps until run() has taken them out of the list. Their
// completions arrive on the event thread, so calling this from a libusb callback with transfers
// pending would block forever. Interface, handle and device reference are then released in that
// order.
void LibUSBDevice::close() noexcept {
  State& s = *state_;
  {
    std::unique_lock guard(s.lock);
    if (s.closed) return;
    s.closed = true;
    for (Transfer* t : s.pending) libusb_cancel_transfer(t->transfer);
    s.idle.wait(guard, [&] { return s.pending.empty(); });
  }
  // Unregistered while the device reference is still held, so the address the registry compares
  // against cannot be reused for another device in the meantime.
  context_->unwatch(state_.get());
  if (s.claimed) libusb_release_interface(s.handle, 0);  // re-attaches a detached kernel driver
  s.claimed = false;
  if (s.handle != nullptr) libusb_close(s.handle);
  if (s.device != nullptr) libusb_unref_device(s.device);
  s.handle = nullptr;
  s.device = nullptr;
}

}  // namespace Platform
