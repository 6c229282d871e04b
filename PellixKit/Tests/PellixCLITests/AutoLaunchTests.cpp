// Starting the application through its desktop entry when no broker answers: an entry in a
// temporary XDG data directory whose Exec line starts `pellixctl serve` after a delay.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <sstream>

#include "FakeBroker.h"
#include "PellixCLI/Commands.h"
#include "PellixClient/AppLauncher.h"
#include "PellixClient/PellixControl.h"
#include "TestSupport/Polling.h"
#include "TestSupport/Threads.h"

using namespace std::chrono_literals;
using CANCore::CANError;
using CANCore::CANException;
using PellixTesting::TempDir;

namespace {

// Gives each test its own temporary data directory and points the launcher at it. The launch
// environment is an override held by AppLauncher and not by the fixture, so TearDown has to clear
// it again or later tests would look for entries in a deleted directory.
class AutoLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "data/applications");
    std::filesystem::create_directories(dir_ / "empty");
    PellixClient::LaunchEnvironment environment;
    const std::string data = dir_ / "data";
    const std::string empty = dir_ / "empty";
    // The paths are captured by value because the launcher calls this function long after SetUp
    // has returned. Names other than the two XDG variables read as unset, so the machine's real
    // settings play no part.
    environment.variable = [data, empty](const std::string& name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return data;
      if (name == "XDG_DATA_DIRS") return empty;
      return std::nullopt;
    };
    environment.uid = geteuid();
    environment.refuseRoot = false;  // the tests may run as root; real callers never launch then
    PellixClient::AppLauncher::setEnvironmentForTesting(environment);
  }
  void TearDown() override {
    PellixClient::AppLauncher::setEnvironmentForTesting(std::nullopt);
    // End the launched broker, if any, and wait until it is gone (the launcher reaps it).
    std::ifstream pidFile(dir_ / "pid");
    // The pid stays 0 when no script ran and the file is missing. The check for a positive value
    // matters, since kill with pid 0 would signal the test's own process group.
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      // Signal 0 delivers nothing and merely tests whether the process exists. An exited child
      // that has not been reaped still exists, so this turns true after the reaping and not at the
      // exit itself.
      EXPECT_TRUE(PellixTesting::eventually([pid] { return ::kill(pid, 0) != 0; }))
          << "the launched broker is still running";
    }
  }

  // The script the entry starts: records its arguments and pid, waits, then serves.
  void writeEntry(const std::string& extraLines = "") {
    // The space in the file name is deliberate: the entry has to quote the program path, and the
    // launcher has to undo that quoting to find the script.
    const std::string script = dir_ / "launch me.sh";
    // The shell writes its own pid and then replaces itself with exec, so the pid in the file is
    // also that of the broker TearDown ends. The temporary stream closes at the end of the
    // statement, which completes the script before it is made executable and started.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << (dir_ / "argv.txt") << "'\n"
                          << "echo $$ > '" << (dir_ / "pid") << "'\n"
                          << "sleep 1\n"
                          << "export PELLIX_SOCKET='" << socket() << "'\n"
                          << "exec '" << PELLIXCTL_PATH << "' serve\n";
    ::chmod(script.c_str(), 0755);
    const std::string entry = dir_ / "data/applications/com.larkmoor.Pellix.desktop";
    // The Exec line mixes quoted arguments, a lone field code, a field code inside an argument and
    // an escaped percent sign. Extra lines go at the end, still inside the Desktop Entry group, so
    // that a key such as Hidden applies to this entry.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Pellix\n"
                         << "Exec=\"" << script << "\" \"two words\" plain %U --flag=%f \"100%%\"\n"
                         << extraLines;
    ::chmod(entry.c_str(), 0644);
  }
  std::string socket() const { return dir_ / "pellix.sock"; }

  TempDir dir_;
};

}  // namespace

TEST_F(AutoLaunch, ClientConnectsWithinTheRetryWindowAndTheEntrysArgumentsAreHonoured) {
  writeEntry();
  PellixClient::PellixControl control(socket(), true);
  // The script sleeps for a second before it serves, so the first attempts find no socket. With 50
  // attempts 100 ms apart, connect() keeps trying for about five seconds, which leaves room for
  // that delay.
  ASSERT_NO_THROW(control.connect());
  EXPECT_EQ(control.listVirtualBuses(), std::vector<std::string>{"vcan0"});
  control.close();
  // The script writes its arguments before it starts serving, so the file is complete once a
  // connection has succeeded.
  std::ifstream argv(dir_ / "argv.txt");
  std::stringstream text;
  text << argv.rdbuf();
  // "two words" stays one argument, %U without files adds none, --flag=%f keeps its text and loses
  // the code, and 100%% becomes 100%. That makes four lines.
  EXPECT_EQ(text.str(), "two words\nplain\n--flag=\n100%\n");
}

TEST_F(AutoLaunch, WithoutLaunchNothingIsStarted) {
  // A usable entry is in place, so the false passed to the control is what prevents the launch,
  // not a missing application.
  writeEntry();
  PellixClient::PellixControl control(socket(), false);
  try {
    control.connect();
    ADD_FAILURE() << "connected";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceNotFound());
  }
  // The script creates this file as its first step, so its absence stands for "nothing was
  // started".
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv.txt"));
}

TEST_F(AutoLaunch, NoEntryOrAHiddenEntryMeansNotInstalled) {
  const CANError notInstalled = CANError::notSupported("Pellix is not installed — install it to share the CAN bus");
  // The pass without an entry has to come first, because the entry written for the hidden case
  // stays in the directory.
  for (const bool hidden : {false, true}) {
    SCOPED_TRACE(hidden);
    if (hidden) writeEntry("Hidden=true\n");
    PellixClient::PellixControl control(socket(), true);
    try {
      control.connect();
      ADD_FAILURE() << "connected";
    } catch (const CANException& e) {
      EXPECT_EQ(e.error(), notInstalled);
      EXPECT_EQ(std::string(e.what()), "Not supported: Pellix is not installed — install it to share the CAN bus.");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv.txt"));
}

// The entry is the one that launches in the first test. The mode 0666 is the sole difference, so
// the refusal comes from the write permission.
TEST_F(AutoLaunch, AnEntryWritableByOthersIsIgnored) {
  writeEntry();
  ::chmod((dir_ / "data/applications/com.larkmoor.Pellix.desktop").c_str(), 0666);
  PellixClient::PellixControl control(socket(), true);
  EXPECT_THROW(control.connect(), CANException);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "argv.txt"));
}

TEST_F(AutoLaunch, LaunchedApplicationThatNeverListensGivesDeviceNotFound) {
  const std::string entry = dir_ / "data/applications/com.larkmoor.Pellix.desktop";
  // /bin/true exits at once without opening a socket, so the launch itself works and the retries
  // run out. It writes no pid file either, which leaves TearDown nothing to end.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/bin/true\n";
  ::chmod(entry.c_str(), 0644);
  PellixClient::PellixControl control(socket(), true);
  try {
    control.connect();  // 50 attempts, 100 ms apart
    ADD_FAILURE() << "connected";
  } catch (const CANException& e) {
    EXPECT_EQ(e.error(), CANError::deviceNotFound());
  }
}

TEST_F(AutoLaunch, CloseEndsAConnectWaitingForTheLaunchedApplication) {
  const std::string entry = dir_ / "data/applications/com.larkmoor.Pellix.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nExec=/bin/true\n";
  ::chmod(entry.c_str(), 0644);
  PellixClient::PellixControl control(socket(), true);
  std::promise<std::string> thread;
  auto connectingThread = thread.get_future();
  auto connecting = std::async(std::launch::async, [&]() -> std::optional<CANError> {
    // The thread identifies itself before connect() blocks, so the test can watch it from outside
    // while the call is still running.
    thread.set_value(PellixTesting::currentThread());
    try {
      control.connect();
    } catch (const CANException& e) {
      return e.error();
    }
    return std::nullopt;
  });
  // The application was launched and connect() sleeps before its next attempt.
  const std::string connector = connectingThread.get();
  // Waiting until the thread is blocked makes close() arrive during the pause between attempts.
  // Without this it could run before connect() had begun, and the test would cover a different
  // case.
  EXPECT_TRUE(PellixTesting::eventually([&] { return PellixTesting::blockedIn(connector, SYS_futex); }))
      << "connect() never waited for the application";
  control.close();
  ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
  // Left alone, connect() would give up with deviceNotFound after its attempts. The disconnected
  // error therefore shows that close() ended it, whatever time that took.
  EXPECT_EQ(connecting.get(), CANError::disconnected());
}

// `list` with no broker running: the entry's broker serves only after a second, longer than the
// list's collecting window, and its buses are still listed.
TEST_F(AutoLaunch, ListCollectsTheBusesOfTheBrokerItLaunched) {
  writeEntry();
  // The command runs inside this process and takes its socket path from the environment. The
  // variable is removed again before the expectations, so that it does not leak into other tests.
  ASSERT_EQ(::setenv("PELLIX_SOCKET", socket().c_str(), 1), 0);
  testing::internal::CaptureStdout();
  const int status = PellixCLI::list({"list"});
  const std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("PELLIX_SOCKET");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "vcan0\tVirtual Bus\n");
}
