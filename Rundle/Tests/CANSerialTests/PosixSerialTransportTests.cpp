/*
 * Runs the serial transport against a pseudo-terminal, with the test acting as the adapter on the
 * master end. The cases cover the line settings, byte-exact reads and writes, exclusive opening
 * and the errors for ports that cannot be opened. The wake-up cases share one pattern: a blocking
 * call runs on its own thread, the test waits until the kernel shows that thread inside poll(),
 * and only then cancels, closes or hangs up. That order makes the event hit a call that is really
 * waiting, not one that has yet to start.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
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
#include "TestSupport/Errors.h"
#include "TestSupport/Polling.h"
#include "TestSupport/Unprivileged.h"

namespace {

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANException;
using CANSerial::PosixSerialTransport;
using Bytes = std::vector<std::uint8_t>;

/// Generous: only there to turn a hang into a failure.
constexpr auto hangBound = 30s;

/// The calling thread's id, for threadIsPolling().
pid_t currentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

/// Whether the thread is inside poll() right now (the transport waits for its port there).
bool threadIsPolling(pid_t thread) {
  // For a blocked thread the first field of this file is the number of its system call. A running
  // thread shows a word instead, so the extraction into a long fails and the answer is false, as
  // it is when the thread has already ended and the file cannot be opened.
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;
#ifdef SYS_poll
  // Some architectures have no poll system call, and there poll() reaches the kernel as ppoll.
  // Both numbers therefore count as polling.
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

/// Polls until the thread waits in poll(); false after hangBound.
bool waitUntilPolling(pid_t thread) {
  return PellixTesting::eventually([&] { return threadIsPolling(thread); }, hangBound);
}

/// Runs `body` on a thread of its own; `thread` receives its id before `body` starts.
template <class F>
auto onThread(std::promise<pid_t>& thread, F body) {
  // The promise is captured by reference, so it has to outlive the task. The future returned by
  // std::async waits for its task in its destructor, so callers declare the promise and the
  // transport before the future.
  return std::async(std::launch::async, [&thread, body] {
    thread.set_value(currentThreadID());
    return body();
  });
}

/// A pseudo-terminal pair: the transport opens the slave by its path, the test plays the adapter
/// on the master.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  // If openpty fails, the constructor throws and the destructor does not run; no descriptors were
  // handed out that would need closing.
  Pty() {
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    path = name;
  }
  ~Pty() {
    closeMaster();
    // The slave stays open for the whole life of the pair, so closing a transport is not the last
    // close of the terminal, and its state survives for the test to inspect.
    if (slave >= 0) ::close(slave);
  }
  void closeMaster() {
    if (master >= 0) ::close(master);
    // The -1 makes a second call harmless: after a test has hung up, the destructor does not close
    // a number that may by now belong to another file.
    master = -1;
  }
  void writeMaster(const Bytes& bytes) const {
    // One write has to take all the bytes, which suits the short messages used here. A failed
    // ASSERT leaves only this method, not the calling test.
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Blocks until `count` bytes have arrived, since one read may return fewer. An error or end of
  // file ends it early with a short result, which then fails the caller's comparison.
  Bytes readMaster(std::size_t count) const {
    Bytes out;
    while (out.size() < count) {
      std::uint8_t buffer[4096];
      // Asking for no more than is still missing leaves later bytes in the terminal for the next
      // call.
      const ssize_t n = ::read(master, buffer, std::min(sizeof buffer, count - out.size()));
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }
};

using PellixTesting::errorOf;

TEST(PosixSerialTransport, ConfiguresRaw115200EightNOne) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  termios tio{};
  // The settings belong to the terminal, not to a descriptor, so the test's own slave shows what
  // the transport applied.
  ASSERT_EQ(::tcgetattr(pty.slave, &tio), 0);
  EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B115200));
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  // With VMIN 1 and VTIME 0 a read is satisfied by the first byte and no timer runs.
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

TEST(PosixSerialTransport, WritesExactlyTheBytesInOrder) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  // Holds bytes that a terminal in cooked mode could alter: with output processing on, 0x0A could
  // arrive as 0x0D 0x0A.
  const Bytes command{'S', '6', '\r', 0x00, 0x0A, 0xFF};
  transport.write(command);
  EXPECT_EQ(pty.readMaster(command.size()), command);

  // Larger than the pty's buffer: written in pieces while the adapter drains it.
  Bytes big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // The drain has to run alongside the write, which would otherwise wait for room that never
  // comes.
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
  // How the remaining six bytes are split over reads is left open; only their order, a non-empty
  // chunk and the upper bound are checked.
  while (rest.size() < 6) {
    const Bytes chunk = transport.read(256, {});
    ASSERT_FALSE(chunk.empty());
    ASSERT_LE(chunk.size(), 256u);
    rest.insert(rest.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(rest, (Bytes{5, 6, 7, 8, 9, 10}));
  EXPECT_THROW(transport.read(0, {}), std::invalid_argument);
}

TEST(PosixSerialTransport, CancelWakesAPendingRead) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::stop_source stop;
  std::promise<pid_t> reader;
  auto pending = onThread(reader, [&] { transport.read(256, stop.get_token()); });
  ASSERT_TRUE(waitUntilPolling(reader.get_future().get()));
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);  // an idle port keeps it waiting
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(hangBound), std::future_status::ready);
  // get() rethrows on the test's thread what the read threw on its own.
  EXPECT_THROW(pending.get(), Platform::OperationCancelled);
  // The transport stays usable: the next read gets the next bytes.
  pty.writeMaster(Bytes{0x42});
  EXPECT_EQ(transport.read(8, {}), Bytes{0x42});
}

TEST(PosixSerialTransport, CloseWakesAPendingReadWithDisconnected) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::promise<pid_t> reader;
  // errorOf turns the exception into a value, so the future carries the error to the comparison
  // below.
  auto pending = onThread(reader, [&] { return errorOf([&] { transport.read(256, {}); }); });
  ASSERT_TRUE(waitUntilPolling(reader.get_future().get()));
  transport.close();
  ASSERT_EQ(pending.wait_for(hangBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
}

TEST(PosixSerialTransport, CloseWakesAWriteBlockedOnAFullPort) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::promise<pid_t> writer;
  auto pending = onThread(writer, [&] {
    return errorOf([&] { transport.write(Bytes(1 << 20, 0x55)); });  // nobody drains the master
  });
  ASSERT_TRUE(waitUntilPolling(writer.get_future().get()));  // the port is full: it waits for room
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  transport.close();
  ASSERT_EQ(pending.wait_for(hangBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
}

TEST(PosixSerialTransport, HangUpEndsAPendingReadWithDisconnected) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::promise<pid_t> reader;
  auto pending = onThread(reader, [&] { return errorOf([&] { transport.read(256, {}); }); });
  ASSERT_TRUE(waitUntilPolling(reader.get_future().get()));
  pty.closeMaster();
  ASSERT_EQ(pending.wait_for(hangBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), CANError::disconnected());
  // The hang-up is lasting: a later write on the same transport reports it as well.
  EXPECT_EQ(errorOf([&] { transport.write(Bytes{1}); }), CANError::disconnected());
}

TEST(PosixSerialTransport, ASecondOpenIsRefused) {
  Pty pty;
  PosixSerialTransport first(pty.path);
  EXPECT_EQ(errorOf([&] { PosixSerialTransport second(pty.path); }), CANError::deviceInUse());
  // The first object still exists at this point, so it is close(), not destruction, that frees the
  // port.
  first.close();
  EXPECT_NO_THROW(PosixSerialTransport third(pty.path));
}

// Root passes the exclusive mode, so this runs as an ordinary user even when the suite runs as root.
TEST(PosixSerialTransport, APortClosedIsOpenableAgainByAnyone) {
  // The body reports its first failure as text, and an empty string means that each step passed.
  const std::string failure = PellixTesting::failureAsUnprivilegedUser([]() -> std::string {
    Pty pty;  // the test keeps the terminal open, as another program may
    // Opens the port as an unrelated program would, without the transport, and returns 0 or the
    // errno.
    auto plainOpenError = [&]() -> int {
      const int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    };
    // Held in an optional so that close() and destruction can be checked as two separate steps.
    std::optional<PosixSerialTransport> first(std::in_place, pty.path);
    if (plainOpenError() != EBUSY) return "an open port was not exclusive";
    // Exclusive mode belongs to the terminal and lasts while any descriptor to it is open, here
    // the test's slave. Closing the transport's descriptor alone would leave the port refusing
    // others with EBUSY, so the mode has to be lifted first.
    first->close();
    if (const int e = plainOpenError(); e != 0) return "a closed port refused a plain open: " + std::to_string(e);
    first.reset();
    try {
      PosixSerialTransport again(pty.path);
    } catch (const CANException& e) {
      return "a closed port refused the transport: " + e.error().description();
    }
    if (const int e = plainOpenError(); e != 0) return "the second transport left the port exclusive: " + std::to_string(e);
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(PosixSerialTransport, OpenFailures) {
  EXPECT_EQ(errorOf([] { PosixSerialTransport t("/nonexistent/ttyACM9"); }), CANError::openFailed(ENOENT));

  // The process id keeps test runs that overlap out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("pellix-serial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "not-a-tty";
  std::ofstream(file) << "x";
  // A file that is no terminal: the settings cannot be applied.
  EXPECT_EQ(errorOf([&] { PosixSerialTransport t(file.string()); }), CANError::openFailed(ENOTTY));
  // Root may open a file whatever its permission bits say, so this case only means something for
  // an ordinary user.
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
  // A second close has to be harmless.
  transport.close();
  EXPECT_NO_THROW(transport.write(Bytes{}));
  EXPECT_EQ(errorOf([&] { transport.write(Bytes{1}); }), CANError::disconnected());
  EXPECT_EQ(errorOf([&] { transport.read(8, {}); }), CANError::disconnected());
}

TEST(PosixSerialTransport, AReadAndAWriteRunAtTheSameTime) {
  Pty pty;
  PosixSerialTransport transport(pty.path);
  std::promise<pid_t> readerThread;
  auto reader = onThread(readerThread, [&] { return transport.read(64, {}); });
  ASSERT_TRUE(waitUntilPolling(readerThread.get_future().get()));
  // The adapter answers only after this write, so if a waiting read kept writes out, neither call
  // would ever finish.
  transport.write(Bytes{'V', '\r'});  // not delayed by the pending read
  EXPECT_EQ(pty.readMaster(2), (Bytes{'V', '\r'}));
  pty.writeMaster(Bytes{'z', '\r'});
  EXPECT_EQ(reader.get(), (Bytes{'z', '\r'}));
}

}  // namespace
