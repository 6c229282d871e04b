#pragma once
// What the adapter end-to-end tests share: a private world for the tools, poll-until, and raw
// clients that have said hello.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "PellixProtocol/Message.h"
#include "RawClient.h"
#include "TestSupport/Polling.h"
#include "TestSupport/ToolProcess.h"

namespace AdapterEndToEnd {

using namespace std::chrono_literals;

inline const std::string tool = PELLIXCTL_PATH;

/// The broker's handle for the one adapter each test attaches.
inline constexpr std::uint64_t adapterHandle = (std::uint64_t{1} << 32) | 3;

using PellixTesting::eventually;

/// A private socket, runtime directory and home for the tools, removed afterwards.
class ToolWorld {
 public:
  ToolWorld() {
    char pattern[] = "/tmp/pellix-usb-XXXXXX";
    path_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(path_ / "runtime");
    std::filesystem::create_directories(path_ / "home");
  }
  ~ToolWorld() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ToolWorld(const ToolWorld&) = delete;
  ToolWorld& operator=(const ToolWorld&) = delete;

  std::string socketPath() const { return path_ / "pellix.sock"; }

  /// What every tool process gets: the private world and this process's testbed.
  PellixTesting::Environment env() const {
    PellixTesting::Environment env{{"PELLIX_SOCKET", socketPath()},
                                   {"XDG_RUNTIME_DIR", path_ / "runtime"},
                                   {"XDG_DATA_HOME", path_ / "home"},
                                   {"XDG_DATA_DIRS", path_ / "home"},
                                   {"HOME", path_ / "home"}};
    for (const char* name : {"LD_PRELOAD", "UMOCKDEV_DIR"})
      if (const char* value = std::getenv(name)) env[name] = value;
    return env;
  }

  PellixTesting::ToolResult run(const std::vector<std::string>& args) const {
    return PellixTesting::runTool(tool, args, env());
  }

  /// A raw client that has said hello.
  std::unique_ptr<PellixTest::RawClient> connect(const std::string& name) const {
    auto client = std::make_unique<PellixTest::RawClient>(socketPath());
    client->hello(0x0208, name);
    EXPECT_TRUE(client->readCase<PellixProtocol::PellixMessage::HelloAck>(10s));
    return client;
  }

 private:
  std::filesystem::path path_;
};

/// Reads until a device event about `handle` of this kind arrives.
inline std::optional<CANCore::CANDeviceEvent> readDeviceEvent(PellixTest::RawClient& client, std::uint64_t handle,
                                                              CANCore::CANDeviceEvent::Kind kind) {
  const auto message = client.readUntil(
      [&](const PellixTest::RawClient::Message& m) {
        auto* e = m.get_if<PellixProtocol::PellixMessage::DeviceEvent>();
        return e && e->event.device.handle == handle && e->event.kind == kind;
      },
      20s);
  if (!message) return std::nullopt;
  return message->get_if<PellixProtocol::PellixMessage::DeviceEvent>()->event;
}

}  // namespace AdapterEndToEnd
