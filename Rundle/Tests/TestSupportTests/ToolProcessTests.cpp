// Programs a test starts end with the test process, however it ends: the test process here is a
// child, a fresh process of this program, that starts programs as the suites do (a program that
// runs until it is stopped, and a shell loop that keeps starting programs), and is then ended by
// a signal. A program that is destroyed takes what it started with it, and one that cannot be
// started or run says why.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport/Polling.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/ToolProcess.h"

namespace {

using namespace std::chrono_literals;
using PellixTesting::ToolProcess;

constexpr const char* childVariable = "PELLIX_TIED_PROGRAMS_CHILD";

bool inChild() {
  const char* value = ::getenv(childVariable);
  return value && *value;
}

/// What /proc tells of a process: its state and process group, or nothing once it is gone.
struct ProcessStat {
  char state = '?';
  pid_t group = 0;
};

std::optional<ProcessStat> statOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "pid (command) state ppid pgrp …": the command may hold spaces and parentheses.
  const auto afterCommand = line.rfind(')');
  if (afterCommand == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(afterCommand + 1));
  ProcessStat stat;
  pid_t parent = 0;
  if (!(rest >> stat.state >> parent >> stat.group)) return std::nullopt;
  return stat;
}

/// Whether the process still runs: an ended one that waits to be reaped by whoever took it over
/// runs no more.
bool running(pid_t pid) {
  const auto stat = statOf(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

/// The processes still running in the process group `group`: what the program started too.
std::vector<pid_t> runningIn(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto stat = statOf(pid);
    if (stat && stat->group == group && running(pid)) members.push_back(pid);
  }
  return members;
}

/// The programs in `started` that still run, and what still runs in their process groups.
std::vector<pid_t> stillRunning(std::initializer_list<pid_t> started) {
  std::set<pid_t> left;
  for (const pid_t pid : started) {
    if (running(pid)) left.insert(pid);
    for (const pid_t member : runningIn(pid)) left.insert(member);
  }
  return {left.begin(), left.end()};
}

std::string listed(const std::vector<pid_t>& pids) {
  std::string text;
  for (const pid_t pid : pids) text += " " + std::to_string(pid);
  return text;
}

/// A descriptor of the test's own, closed with it.
class OwnDescriptor {
 public:
  explicit OwnDescriptor(int fd) : fd_(fd) {}
  ~OwnDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// In the child: starts the programs, tells their process IDs, and waits to be ended.
TEST(TiedProgramsChild, StartsProgramsAndWaitsToBeEnded) {
  if (!inChild()) GTEST_SKIP() << "runs in a child process of TiedPrograms";
  ToolProcess server("/bin/sleep", {"600"}, {}, "sleep");
  // As the desktop suite keeps a bus busy: a shell that starts programs, several at a time.
  ToolProcess loop("/bin/sh", {"-c", "while :; do sleep 0.2 & sleep 0.2 & wait; done"}, {}, "sender");
  std::printf("started %d %d\n", server.pid(), loop.pid());
  std::fflush(stdout);
  // Until a signal ends it: the test's, or, should the test itself end first, the one the tie to
  // the test process sends.
  ::pause();
  FAIL() << "the child was not ended";
}

// Ended by Ctrl-C, by a runner's SIGTERM or by SIGKILL, the test process takes every program it
// started with it, and what those started ends too.
TEST(TiedPrograms, EndWithTheTestProcessHoweverItEnds) {
  if (inChild()) GTEST_SKIP() << "the parent's side";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  for (const int signal : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(signal));
    ToolProcess child(self, {"--gtest_filter=TiedProgramsChild.*"}, {{childVariable, "1"}}, "TestSupportTests");
    // The test runner's own lines come first.
    const auto told = [&] {
      const std::string out = child.out();
      const auto at = out.find("started ");
      return at == std::string::npos || out.find('\n', at) == std::string::npos ? std::string() : out.substr(at);
    };
    ASSERT_TRUE(PellixTesting::eventually([&] { return !told().empty() || child.exited(); }, 60s));
    std::istringstream said(told());
    std::string word;
    pid_t server = 0, loop = 0;
    ASSERT_TRUE(said >> word >> server >> loop) << child.out() << child.err();
    ASSERT_TRUE(running(server) && running(loop));
    // Each leads a process group of its own, which is ended with it: a terminal's Ctrl-C reaches
    // the test alone.
    for (const pid_t pid : {server, loop})
      EXPECT_EQ(statOf(pid).value_or(ProcessStat{}).group, pid) << "program " << pid << " leads no group of its own";

    child.kill(signal);
    EXPECT_EQ(child.wait(60s), 128 + signal) << child.err();
    // The programs themselves are looked for too: outside a group of their own, theirs is empty.
    std::vector<pid_t> left;
    EXPECT_TRUE(PellixTesting::eventually(
        [&] {
          left = stillRunning({server, loop});
          return left.empty();
        },
        60s))
        << left.size() << " processes left:" << listed(left);
    // Whatever the outcome, nothing of this case outlives it.
    for (const pid_t pid : {server, loop}) {
      if (!runningIn(pid).empty()) ::kill(-pid, SIGKILL);
      if (running(pid)) ::kill(pid, SIGKILL);
    }
  }
}

// Destroyed while it runs, a program takes with it what it started: here a shell's job.
TEST(ToolProcesses, TakeWhatTheyStartedWithThemWhenDestroyed) {
  pid_t job = 0;
  {
    // The job writes nowhere the test reads, so that nothing waits for it to end but the check.
    ToolProcess shell("/bin/sh", {"-c", "sleep 600 >/dev/null 2>&1 & echo $!; wait"}, {}, "sh");
    ASSERT_TRUE(shell.waitForOut("\n", 60s)) << shell.out() << shell.err();
    std::istringstream said(shell.out());
    ASSERT_TRUE(said >> job) << shell.out();
    ASSERT_TRUE(running(job));
  }
  EXPECT_TRUE(PellixTesting::eventually([&] { return !running(job); }, 60s)) << "the shell's job " << job << " runs on";
  // Whatever the outcome, nothing of this case outlives it.
  if (running(job)) ::kill(job, SIGKILL);
}

// A program that cannot be started or run leaves no process, and the reason is told: the one the
// system gave, whether the exec failed or what the child does before it.
TEST(ProgramsThatCannotStart, LeaveNoProcessAndTellWhy) {
  const PellixTesting::TempDir dir;
  const std::string missing = dir / "missing";
  const std::string notExecutable = dir / "not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  std::filesystem::permissions(notExecutable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const OwnDescriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_GE(null.get(), 0) << std::strerror(errno);
  // Descriptors are numbered below this process's limit: this one is never open. (One opened and
  // closed here would be reused by the next pipe.)
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const int notOpen = static_cast<int>(files.rlim_cur);

  const struct {
    const char* what;
    std::string program;
    std::array<int, 3> stdio;
    int error;
  } cases[] = {
      {"a program that does not exist", missing, {null.get(), null.get(), null.get()}, ENOENT},
      {"a file that may not be run", notExecutable, {null.get(), null.get(), null.get()}, EACCES},
      {"standard output on a descriptor that is not open", "/bin/true", {null.get(), notOpen, null.get()}, EBADF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    const pid_t pid = PellixTesting::spawnTiedToThisProcess(c.program, {c.program}, {}, c.stdio);
    const int error = errno;
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(error, c.error) << std::strerror(error);
    // Whatever the outcome, nothing of this case outlives it.
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // As a shell says it: the program's name, the system's reason, and 127.
  const struct {
    std::string program;
    std::string reason;
  } told[] = {
      {missing, "No such file or directory"},
      {notExecutable, "Permission denied"},
  };
  for (const auto& c : told) {
    SCOPED_TRACE(c.program);
    ToolProcess process(c.program, {}, {});
    EXPECT_EQ(process.wait(60s), 127);
    EXPECT_EQ(process.err(), "cannot run " + c.program + ": " + c.reason + "\n");
    EXPECT_EQ(process.out(), "");
  }
}
