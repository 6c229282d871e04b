// Finds vcan0 on the broker at PELLIX_SOCKET, opens it, sends one frame and waits for its echo.
// Prints "echo <frame>" and exits 0 when the echo arrives.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "CANCore/CANDevice.h"
#include "CANCore/CANError.h"
#include "CANCore/CANFrame.h"
#include "PellixClient/AnyCANMonitor.h"
#include "PellixClient/PellixProxyChannel.h"
#include "PellixProtocol/PellixConstants.h"

int main() {
  using namespace std::chrono_literals;
  const std::string path = PellixProtocol::PellixConstants::socketPath();
  // A guard against a broker that never answers, not a measure of anything.
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  std::optional<CANCore::CANDeviceInfo> bus;
  PellixClient::AnyCANMonitor monitor(path, false);
  monitor.start();
  auto devices = monitor.events();
  while (auto event = devices->next(deadline)) {
    if (event->kind == CANCore::CANDeviceEvent::Kind::connected && event->device.name == "vcan0") {
      bus = event->device;
      break;
    }
  }
  monitor.stop();
  if (!bus) {
    std::fprintf(stderr, "vcan0 not found at %s\n", path.c_str());
    return 1;
  }

  const CANCore::CANFrame sent(0x123, false, false, false, false, false, {0xDE, 0xAD, 0xBE, 0xEF});
  auto channel = PellixClient::openChannel(*bus, path, false, true);
  try {
    channel->start();
    channel->send(sent);
  } catch (const CANCore::CANException& error) {
    std::fprintf(stderr, "%s\n", error.error().description().c_str());
    return 1;
  }
  auto events = channel->events();
  while (auto event = events->next(deadline)) {
    const auto* frame = std::get_if<CANCore::CANFrame>(&*event);
    if (frame && frame->id == sent.id && frame->description() == sent.description()) {
      std::printf("echo %s\n", frame->description().c_str());
      channel->close();
      return 0;
    }
  }
  std::fprintf(stderr, "no echo of %s\n", sent.description().c_str());
  return 1;
}
