#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CANCore/CANError.h"
#include "CANSerial/PosixSerialTransport.h"
#include "Platform/Cancellation.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANException;
using CANSerial::PosixSerialTransport;
using Bytes = std::vector<std::uint8_t>;

/// How long a cancel or close may take to wake a pending read: one poll period.
constexpr auto wakeBound = 200ms;

/// A pseudo-terminal pair: the transport opens the slave by its path, the test plays the adapter
/// on the master.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
  }
  ~Pty() {
    closeMaster();
    if (slave >= 0) ::close(slave);
  }
  void closeMaster() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void writeMaster(const Bytes& bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Bytes readMaster(std::size_t count) const {
    Bytes out;
    while (out.size() < count) {
      std::uint8_t buffer[4096];
      const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
};

CANError errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const CANException& e) {
    return e.error();
  }
  ADD_FAILURE() << "no error";
  return CANError::unsupportedPlatform();
}

TEST(PosixSerialTransport, ConfiguresRaw115200EightNOne) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  termios tio{};
  ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST(PosixSerialTransport, WritesExactlyTheBytesInOrder) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  const Bytes command{'S', '6', '\r', 0x00, 0x0A, 0xFF};
  transport.write(command);
  EXPECT_EQ(pty.readMaster(command.size()), command);

  // Larger than the pty's buffer: written in pieces while the adapter drains it.
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto drained = std::async(std::launch::async, [&] { return pty.readMaster(big.size()); });
  transport.write(big);
  EXPECT_EQ(drained.get(), big);
}

TEST(PosixSerialTransport, ReadsAreBoundedByTheRequestedLength) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  pty.writeMaster(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(transport.read(4, {}), (Bytes{1, 2, 3, 4}));
  Bytes rest;
  while (rest.size() < 6) {
    const Bytes chunk = transport.read(256, {});
    ASSERT_FALSE(chunk.empty());
    ASSERT_LE(chunk.size(), 256u);
    rest.insert(rest.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(rest, (Bytes{5, 6, 7, 8, 9, 10}));
  EXPECT_THROW(transport.read(0, {}), std::invalid_argument);
}

TEST(PosixSerialTransport, CancelWakesAPendingReadAtOnce) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::stop_source stop;
  std::promise<void> started;
  auto pending = std::async(std::launch::async, [&] {
    started.set_value();
    transport.read(256, stop.get_token());
  });
  started.get_future().wait();
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);  // an idle port keeps it waiting
  const auto cancelledAt = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, wakeBound);
  EXPECT_THROW(pending.get(), Platform::OperationCancelled);
  // The transport stays usable: the next read gets the next bytes.
  pty.writeMaster(Bytes{0x42});
  EXPECT_EQ(transport.read(8, {}), Bytes{0x42});
}

TEST(PosixSerialTransport, CloseWakesAPendingReadWithDisconnected) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::promise<void> started;
  auto pending = std::async(std::launch::async, [&] {
    started.set_value();
    return errorOf([&] { transport.read(256, {}); });
  });
  started.get_future().wait();
  std::this_thread::sleep_for(50ms);
  const auto closedAt = std::chrono::steady_clock::now();
  transport.close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closedAt, wakeBound);
  EXPECT_EQ(pending.get(), CANError::disconnected());
}

TEST(PosixSerialTransport, CloseWakesAWriteBlockedOnAFullPort) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  auto pending = std::async(std::launch::async, [&] {
    return errorOf([&] { transport.write(Bytes(1 << 20, 0x55)); });  // nobody drains the master
  });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  transport.close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
}

TEST(PosixSerialTransport, HangUpEndsAPendingReadWithDisconnected) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  auto pending = std::async(std::launch::async, [&] { return errorOf([&] { transport.read(256, {}); }); });
  std::this_thread::sleep_for(50ms);
  pty.closeMaster();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.write(Bytes{1}); }), CANError::disconnected());
}

TEST(PosixSerialTransport, ASecondOpenIsRefused) {
  Pty pty;
  PosixSerialTransport first(pty.path);
  EXPECT_EQ(errorOf([&] { PosixSerialTransport second(pty.path); }), CANError::deviceInUse());
  first.close();
  EXPECT_NO_THROW(PosixSerialTransport third(pty.path));
}

TEST(PosixSerialTransport, OpenFailures) {
  EXPECT_EQ(errorOf([] { PosixSerialTransport t("/nonexistent/ttyACM9"); }), CANError::openFailed(ENOENT));

  const auto dir = std::filesystem::temp_directory_path() / ("pellix-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "not-a-tty";
  std::ofstream(file) << "x";
  // A file that is no terminal: the settings cannot be applied.
  EXPECT_EQ(errorOf([&] { PosixSerialTransport t(file.string()); }), CANError::openFailed(ENOTTY));
  if (::geteuid() != 0) {
    std::filesystem::permissions(file, std::filesystem::perms::none);
    EXPECT_EQ(errorOf([&] { PosixSerialTransport t(file.string()); }),
              CANError::permissionDenied("cannot open " + file.string()));
  }
  std::filesystem::remove_all(dir);
}

TEST(PosixSerialTransport, AfterCloseEverythingIsDisconnectedButEmptyWrites) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  transport.close();
  transport.close();
  EXPECT_NO_THROW(transport.write(Bytes{}));
  EXPECT_EQ(errorOf([&] { transport.write(Bytes{1}); }), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.read(8, {}); }), CANError::disconnected());
}

TEST(PosixSerialTransport, AReadAndAWriteRunAtTheSameTime) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  auto reader = std::async(std::launch::async, [&] { return transport.read(64, {}); });
  std::this_thread::sleep_for(50ms);
  transport.write(Bytes{'V', '\r'});  // not delayed by the pending read
  EXPECT_EQ(pty.readMaster(2), (Bytes{'V', '\r'}));
  pty.writeMaster(Bytes{'z', '\r'});
  EXPECT_EQ(reader.get(), (Bytes{'z', '\r'}));
}

}  // namespace
